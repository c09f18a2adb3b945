// The platform's volume label filter (VOLUME_LABEL_FILTER_PROTOCOL), put on a
// handle of its own only when a test installs it. IsLabelExcluded takes no
// interface pointer, so the thunk reaches this state through the platform.
// "VolumeLabelFilter.IsLabelExcluded" (args: the label) records every label
// asked about and answers TRUE for the labels the test excludes.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "uefi/protocols/volume_label_filter.h"

namespace hostfw {

class HandleDatabase;

class VolumeLabelFilter {
 public:
  explicit VolumeLabelFilter(HandleDatabase &handles) : handles_(handles) {}
  VolumeLabelFilter(const VolumeLabelFilter &) = delete;
  VolumeLabelFilter &operator=(const VolumeLabelFilter &) = delete;

  // Installs the filter; labels are compared exactly.
  void Install(std::set<std::u16string> excluded = {});
  std::set<std::u16string> Excluded;
  // Every label the driver asked about, in order.
  std::vector<std::u16string> Asked;

  VOLUME_LABEL_FILTER_PROTOCOL Protocol{};

 private:
  HandleDatabase &handles_;
};

}  // namespace hostfw
