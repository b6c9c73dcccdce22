#!/usr/bin/env python3
"""Checks metrics pages strictly: each must parse with prometheus_client's
parser (the format's reference implementation), every family must be named
tolvar_*, have HELP text and the type this project gives it, and the
counter of bytes sent to PEER must rise from the first page to the last.

usage: check_metrics.py PEER PAGE...
"""
import sys

from prometheus_client.parser import text_string_to_metric_families

EXPECTED_TYPES = {
    "tolvar_anchor_up": "gauge",
    "tolvar_broker_connected": "gauge",
    "tolvar_broker_state_since_seconds": "gauge",
    "tolvar_tethers": "gauge",
    "tolvar_num_data_links": "gauge",
    "tolvar_route_table_size": "gauge",
    "tolvar_ingress_stream_table_size": "gauge",
    "tolvar_egress_stream_table_size": "gauge",
    "tolvar_dropped_packets": "counter",
    "tolvar_tethers_unlisted": "gauge",
    "tolvar_tether_received_bytes": "counter",
    "tolvar_tether_sent_bytes": "counter",
    "tolvar_tether_received_frames": "counter",
    "tolvar_tether_sent_frames": "counter",
    "tolvar_tether_round_trip_seconds": "gauge",
    "tolvar_tether_relayed": "gauge",
    "tolvar_tether_channel_open": "gauge",
}


def families(path):
    with open(path, encoding="utf-8") as page:
        text = page.read()
    # The parser stops at the first malformed line with an exception.
    return {family.name: family for family in text_string_to_metric_families(text)}


def sent_bytes(found, peer):
    for sample in found["tolvar_tether_sent_bytes"].samples:
        if sample.name == "tolvar_tether_sent_bytes_total" and sample.labels.get("peer") == peer:
            return sample.value
    raise AssertionError(f"no tolvar_tether_sent_bytes_total for peer {peer}")


def main():
    peer, pages = sys.argv[1], sys.argv[2:]
    sent = []
    for path in pages:
        found = families(path)
        for name, family in found.items():
            assert name.startswith("tolvar_"), f"{path}: {name} lacks the tolvar_ prefix"
            assert family.documentation, f"{path}: {name} has no HELP text"
            assert name in EXPECTED_TYPES, f"{path}: unexpected family {name}"
            assert family.type == EXPECTED_TYPES[name], f"{path}: {name} is a {family.type}"
        missing = set(EXPECTED_TYPES) - set(found)
        assert not missing, f"{path}: families missing: {sorted(missing)}"
        sent.append(sent_bytes(found, peer))
    assert sent[-1] > sent[0], f"bytes sent to {peer} did not rise: {sent}"
    print(f"ok: {len(pages)} pages, bytes sent {sent}")


if __name__ == "__main__":
    main()
