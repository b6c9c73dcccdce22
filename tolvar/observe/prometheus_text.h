#pragma once

// An anchor's status in the Prometheus text exposition format (version
// 0.0.4): every name prefixed tolvar_, each family with its HELP and TYPE
// lines. Per-tether series are labelled by the peer's signature, at most
// `maxTetherSeries` peers (the first by signature); the rest are counted in
// tolvar_tethers_unlisted, so a mesh of any size gives a bounded page.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar/anchor/status.h"

namespace tolvar::observe {

inline constexpr size_t kDefaultMaxTetherSeries = 64;

// No anchor (a daemon without a tunnel): tolvar_anchor_up is 0 and the
// other families are absent.
std::string prometheusText(const std::optional<anchor::AnchorStatus>& status,
                           size_t maxTetherSeries = kDefaultMaxTetherSeries);

// A label value with \, " and newlines escaped as the format wants.
std::string escapeLabelValue(std::string_view value);

}  // namespace tolvar::observe
