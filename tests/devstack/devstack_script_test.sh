#!/usr/bin/env bash
# scripts/devstack end to end with curl, as a developer would use it: sign
# up, take the one-time code from the output, verify, sign in, and read the
# public domains with the session; the demo user signs in too.
#   devstack_script_test.sh <path to scripts/devstack> <path to tolvar-devserver>
set -euo pipefail
script=$1
export TOLVAR_DEVSERVER=$2
work=$(mktemp -d /tmp/tolvar-devstack-test-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- devstack output:" >&2; cat "$work/out" >&2; exit 1; }
value() { sed -n "s/^$1: //p" "$work/out" | head -1; }
json_text() { grep -o "\"$1\":\"[^\"]*\"" | head -1 | cut -d'"' -f4; }

# shellcheck source=../support/start_devstack.sh
. "$(dirname "$0")/../support/start_devstack.sh"
start_devstack "$script" "$work" || true
[ -n "$pid" ] || fail "devstack did not start"

backend=$(value backend)
key=$(value anon-key)
[ "${#key}" -ge 200 ] || fail "anon-key looks wrong: $key"
email="newcomer-$RANDOM@example.test"
post() { curl -s -w '\n%{http_code}' -H "apikey: $key" -H 'Content-Type: application/json' -X POST "$backend$1" -d "$2"; }
status_of() { tail -1 <<<"$1"; }

answer=$(post /auth/v1/signup "{\"email\":\"$email\",\"password\":\"newcomer-pass\"}")
[ "$(status_of "$answer")" = 200 ] || fail "sign-up: $answer"

code=
for _ in $(seq 1 50); do
  code=$(grep "$email" "$work/out" | grep -o 'code: [0-9]\{6\}' | tail -1 | cut -d' ' -f2 || true)
  [ -n "$code" ] && break
  sleep 0.1
done
[ -n "$code" ] || fail "no code for $email in the output"

answer=$(post /auth/v1/verify "{\"type\":\"signup\",\"email\":\"$email\",\"token\":\"$code\"}")
[ "$(status_of "$answer")" = 200 ] || fail "verify: $answer"

answer=$(post '/auth/v1/token?grant_type=password' "{\"email\":\"$email\",\"password\":\"newcomer-pass\"}")
[ "$(status_of "$answer")" = 200 ] || fail "sign-in: $answer"
access=$(json_text access_token <<<"$answer")
[ -n "$access" ] || fail "no access token in $answer"

domains=$(curl -s -H "apikey: $key" -H "Authorization: Bearer $access" "$backend/rest/v1/public_domains?select=*")
grep -q "\"name\":\"$(value domain)\"" <<<"$domains" || fail "public_domains: $domains"

answer=$(post '/auth/v1/token?grant_type=password' \
  "{\"email\":\"$(value demo-user)\",\"password\":\"$(value demo-password)\"}")
[ "$(status_of "$answer")" = 200 ] || fail "demo sign-in: $answer"
demo=$(json_text access_token <<<"$answer")
private=$(curl -s -H "apikey: $key" -H "Authorization: Bearer $demo" "$backend/rest/v1/private_domains?select=*")
grep -q "\"name\":\"$(value private-domain)\"" <<<"$private" || fail "private_domains of the demo user: $private"
minted=$(curl -s -H "Authorization: Bearer $demo" "$(value api)/auth/token")
[ -n "$(json_text access_token <<<"$minted")" ] || fail "/auth/token: $minted"
# A configuration fetched with the anchor token reaches the broker as it is;
# a client without a certificate of the devserver's CA does not get in.
[ "$(value broker)" = "mqtts://localhost:$broker_port" ] || fail "broker line: $(value broker)"
config=$(curl -s -H "Authorization: Bearer $(value token)" \
  "$(value api)/skiv/public?skiv_name=script-probe&domain_name=$(value domain)&region=$(value region)")
for field in ca_pem cert_pem key_pem; do
  printf '%b' "$(json_text "$field" <<<"$config")" >"$work/$field"
done
grep -q "\"kelm_port\":$broker_port" <<<"$config" || fail "configuration names another broker: $config"
tls() { timeout 10 openssl s_client -connect "127.0.0.1:$broker_port" -servername localhost -verify_hostname localhost \
  -CAfile "$work/ca_pem" -verify_return_error "$@" </dev/null 2>&1 || true; }
with_cert=$(tls -cert "$work/cert_pem" -key "$work/key_pem")
grep -q 'Verify return code: 0 (ok)' <<<"$with_cert" || fail "broker with the configuration's certificate: $with_cert"
grep -q 'alert' <<<"$with_cert" && fail "broker refused the configuration's certificate: $with_cert"
# TLS 1.2: the broker's refusal comes inside the handshake (with TLS 1.3 it
# may come after the client has already given up reading).
without_cert=$(tls -tls1_2)
grep -q 'alert' <<<"$without_cert" || fail "broker let a client without certificate in: $without_cert"
echo "devstack script: sign-up, code, verify, sign-in, reads and the broker work"
