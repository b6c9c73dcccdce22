#pragma once

// A session description in its standard JSON form {"type":"offer","sdp":"..."}.

#include <string>
#include <string_view>

#include "tolvar/base/result.h"

namespace tolvar::rtc {

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;

  std::string toJson() const;
  static Result<SessionDescription> fromJson(std::string_view json);
};

std::string_view toString(SdpType type) noexcept;

}  // namespace tolvar::rtc
