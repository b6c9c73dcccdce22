// The page that headless Chromium runs against tolvar-rtc-probe.

#include "browser_bridge.h"

namespace tolvar::rtc::testing {

// The page takes its role, mode, message count and size from the query of its own URL. Its
// descriptions and candidates go out through POST /signal, and pollLoop feeds the peer's lines
// from GET /poll to onLine one at a time, in order. Candidates that arrive before the remote
// description are held and added once it is set, because addIceCandidate is rejected until then.
// The offering page creates the data channel before its offer, so that the SDP has a section for
// it; the answering page gets the channel from ondatachannel.
std::string browserTestPage() {
  // The raw string ends only at )HTML", so the script needs no escaping. In fill, the "| 1" keeps
  // the xorshift state from starting at zero, where it would stay; index 258 puts 0, 0, 1, 2 in
  // the first four bytes. The sender keeps at most 65536 bytes buffered and refills when the
  // amount falls to 32768. Messages are compared by arrival order, so one that is lost, altered or
  // out of order clears ok for good. The verdict is posted when message number count arrives; if
  // fewer come, none is sent and the waiting test times out.
  return R"HTML(<!doctype html>
<html><body><script>
const q = new URLSearchParams(location.search);
const role = q.get('role'), mode = q.get('mode');
const count = Number(q.get('n')), size = Number(q.get('size'));
const post = (path, obj) => fetch(path, {method: 'POST', body: JSON.stringify(obj)});
const report = obj => post('/report', obj);
const signal = obj => post('/signal', obj);
const log = text => report({type: 'log', text});
window.onerror = (m) => report({type: 'error', text: String(m)});

// The probe's message pattern: xorshift32 (13, 17, 5) seeded by index, then
// the index big-endian in the first four bytes.
function fill(i, n) {
  const out = new Uint8Array(n);
  let x = Math.imul(i + 1, 0x9E3779B1) | 1;
  for (let k = 0; k < n; k++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    out[k] = x & 0xff;
  }
  for (let k = 0; k < 4 && k < n; k++) out[k] = (i >>> (24 - 8 * k)) & 0xff;
  return out;
}
function same(a, b) {
  if (a.length !== b.length) return false;
  for (let k = 0; k < a.length; k++) if (a[k] !== b[k]) return false;
  return true;
}

const pc = new RTCPeerConnection({iceServers: []});
pc.oniceconnectionstatechange = () => log('ice ' + pc.iceConnectionState);
pc.onicecandidate = e => signal({type: 'candidate', candidate: e.candidate ? e.candidate.candidate : ''});
let remoteSet = false;
const held = [];
async function addCandidate(c) {
  try { await pc.addIceCandidate({candidate: c, sdpMLineIndex: 0}); } catch (e) { log('candidate refused: ' + e); }
}
async function onLine(line) {
  let m;
  try { m = JSON.parse(line); } catch (e) { return; }
  if (m.type === 'offer' && role === 'answer') {
    await pc.setRemoteDescription({type: 'offer', sdp: m.sdp});
    remoteSet = true;
    for (const c of held.splice(0)) await addCandidate(c);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    await signal({type: 'answer', sdp: answer.sdp});
  } else if (m.type === 'answer' && role === 'offer') {
    await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
    remoteSet = true;
    for (const c of held.splice(0)) await addCandidate(c);
  } else if (m.type === 'candidate') {
    if (!m.candidate) return;
    if (remoteSet) await addCandidate(m.candidate); else held.push(m.candidate);
  } else if (m.type === 'result') {
    report({type: 'probe-result', line});
  }
}
async function pollLoop() {
  for (;;) {
    try {
      const lines = await (await fetch('/poll')).json();
      for (const line of lines) await onLine(line);
    } catch (e) { await new Promise(r => setTimeout(r, 100)); }
  }
}

function setUp(dc) {
  dc.binaryType = 'arraybuffer';
  let next = 0, ok = true, started = 0;
  dc.onopen = () => {
    log('open ' + dc.label + ' id ' + dc.id);
    if (mode !== 'send') return;
    started = performance.now();
    let i = 0;
    dc.bufferedAmountLowThreshold = 32768;
    const pump = () => {
      while (i < count && dc.bufferedAmount + size <= 65536) dc.send(fill(i++, size));
    };
    dc.onbufferedamountlow = pump;
    pump();
  };
  dc.onmessage = e => {
    const data = new Uint8Array(e.data);
    if (!same(data, fill(next, size))) ok = false;
    next++;
    if (mode === 'echo') dc.send(e.data);
    if (next === count) {
      const seconds = (performance.now() - started) / 1000;
      report({type: mode === 'echo' ? 'echo-verified' : 'send-verified', ok, messages: next, seconds});
    }
  };
  dc.onclose = () => log('channel closed');
}

(async () => {
  pollLoop();
  if (role === 'offer') {
    setUp(pc.createDataChannel('data'));
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    await signal({type: 'offer', sdp: offer.sdp});
  } else {
    pc.ondatachannel = e => setUp(e.channel);
  }
  log('page ready as ' + role);
})();
</script></body></html>
)HTML";
}

}  // namespace tolvar::rtc::testing
