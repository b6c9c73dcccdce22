/*
 * Writes an anchor's status as a page in the Prometheus text format. Page collects the text:
 * family() writes the HELP and TYPE lines and sample() the values, so a family must be opened
 * before its samples and finished before the next one. Without a status the page ends after
 * anchor_up 0. Per-tether families go through tetherFamily(), which prints one sample per listed
 * peer, and the number of peers is capped to bound the page's size.
 */
#include "tolvar/observe/prometheus_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "tolvar/metrics/gauge.h"

namespace tolvar::observe {
namespace {

class Page {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += fmt::format("# HELP tolvar_{} {}\n# TYPE tolvar_{} {}\n", name, escapeHelp(help), name, type);
  }
  // The labels must arrive already escaped, as in reason="...". In the format string the doubled
  // braces print single ones, giving tolvar_name{labels} value.
  void sample(std::string_view name, double value, std::string_view labels = {}) {
    if (labels.empty()) {
      text_ += fmt::format("tolvar_{} {}\n", name, number(value));
    } else {
      text_ += fmt::format("tolvar_{}{{{}}} {}\n", name, labels, number(value));
    }
  }
  // Moves the text out, so the page is finished after this call.
  std::string take() { return std::move(text_); }

 private:
  // Spells the special values as Prometheus expects them. Whole numbers below 1e15 are printed
  // without a fraction or exponent, 3.0 as "3"; others use fmt's shortest exact form, such as
  // "0.25".
  static std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{:.0f}", value);
    return fmt::format("{}", value);
  }
  // A raw line break would end the HELP line and leave the rest to be read as a sample. Quotes
  // need no escape here, unlike in label values.
  static std::string escapeHelp(std::string_view help) {
    std::string out;
    for (char c : help) {
      if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else out += c;
    }
    return out;
  }
  std::string text_;
};

std::string peerLabel(const std::string& signature) { return "peer=\"" + escapeLabelValue(signature) + "\""; }

// The heading is printed even when no tether has a value. A tether for which value returns nullopt
// gets no sample, so an unknown reading is not shown as 0.
void tetherFamily(Page& page, const std::vector<anchor::TetherStatus>& tethers, std::string_view name,
                  std::string_view type, std::string_view help,
                  const std::function<std::optional<double>(const anchor::TetherStatus&)>& value) {
  page.family(name, type, help);
  for (const auto& tether : tethers) {
    if (auto v = value(tether)) page.sample(name, *v, peerLabel(tether.peerSignature));
  }
}

}  // namespace

// Label values stand in double quotes, so a quote is escaped too: a"b becomes a\"b. Escaping the
// backslash keeps a literal backslash followed by n distinct from a line break.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string prometheusText(const std::optional<anchor::AnchorStatus>& status, size_t maxTetherSeries) {
  Page page;
  page.family("anchor_up", "gauge", "Whether an anchor runs in this process (1) or not (0).");
  page.sample("anchor_up", status ? 1 : 0);
  // Scrapers still get a valid page, with anchor_up telling them why the other families are
  // missing.
  if (!status) return page.take();

  page.family("broker_connected", "gauge", "Whether the anchor's broker connection is up.");
  page.sample("broker_connected", status->brokerConnected ? 1 : 0);
  page.family("broker_state_since_seconds", "gauge",
              "Unix time at which the broker connection last came up or went down.");
  page.sample("broker_state_since_seconds",
              std::chrono::duration<double>(status->brokerSince.time_since_epoch()).count());

  for (const auto& gauge : status->gauges) {
    // A name that breaks the naming rules could spoil the page for the parser, so that gauge alone
    // is left out.
    if (!metrics::isValidMetricName(gauge.name)) continue;
    page.family(gauge.name, "gauge", gauge.help);
    page.sample(gauge.name, gauge.value);
  }

  page.family("dropped_packets_total", "counter", "Packets the anchor dropped, by reason.");
  for (const auto& drop : status->drops) {
    // Samples are doubles, so counts stay exact up to 2^53.
    page.sample("dropped_packets_total", static_cast<double>(drop.count),
                "reason=\"" + escapeLabelValue(drop.reason) + "\"");
  }

  std::vector<anchor::TetherStatus> listed = status->tethers;
  // Sorting the copy before the cut makes the choice depend on the signatures and not on the
  // incoming order, so the same set of peers keeps the same series from scrape to scrape.
  std::ranges::sort(listed, {}, &anchor::TetherStatus::peerSignature);
  // The sizes are unsigned, so the comparison prevents a wrap below zero. With 10 tethers and a
  // limit of 4, 6 are unlisted and 4 are kept; the limit counts peers per family, not lines in
  // total.
  const size_t unlisted = listed.size() > maxTetherSeries ? listed.size() - maxTetherSeries : 0;
  listed.resize(std::min(listed.size(), maxTetherSeries));
  page.family("tethers_unlisted", "gauge", "Tethers beyond the series limit, left out of the per-peer series.");
  page.sample("tethers_unlisted", static_cast<double>(unlisted));

  tetherFamily(page, listed, "tether_received_bytes_total", "counter", "Bytes of data frames received on the tether.",
               [](const auto& t) { return std::optional<double>(static_cast<double>(t.bytesIn)); });
  tetherFamily(page, listed, "tether_sent_bytes_total", "counter", "Bytes of data frames sent on the tether.",
               [](const auto& t) { return std::optional<double>(static_cast<double>(t.bytesOut)); });
  tetherFamily(page, listed, "tether_received_frames_total", "counter", "Data frames received on the tether.",
               [](const auto& t) { return std::optional<double>(static_cast<double>(t.framesIn)); });
  tetherFamily(page, listed, "tether_sent_frames_total", "counter", "Data frames sent on the tether.",
               [](const auto& t) { return std::optional<double>(static_cast<double>(t.framesOut)); });
  tetherFamily(page, listed, "tether_round_trip_seconds", "gauge", "SCTP's smoothed round-trip time on the tether.",
               [](const auto& t) -> std::optional<double> {
                 // No round trip has been measured yet, so the peer is skipped in this family.
                 if (!t.roundTrip) return std::nullopt;
                 return std::chrono::duration<double>(*t.roundTrip).count();
               });
  tetherFamily(page, listed, "tether_relayed", "gauge", "Whether the tether's path goes through a TURN relay.",
               [](const auto& t) -> std::optional<double> {
                 // Without a chosen pair it is unknown whether the path is relayed, and a 0 would
                 // claim a direct one.
                 if (!t.pair) return std::nullopt;
                 return t.pair->relayed() ? 1.0 : 0.0;
               });
  tetherFamily(page, listed, "tether_channel_open", "gauge", "Whether the tether's data channel is open.",
               [](const auto& t) { return std::optional<double>(t.channelOpen ? 1.0 : 0.0); });
  return page.take();
}

}  // namespace tolvar::observe
