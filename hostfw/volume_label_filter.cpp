/*
 * Answers a driver's question whether a volume label is excluded by looking it up in a set the
 * test supplies, and keeps the labels asked about.
 */
#include "hostfw/volume_label_filter.h"

#include <gtest/gtest.h>

#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "hostfw/stubs.h"
#include "hostfw/text.h"

namespace hostfw {
namespace {

BOOLEAN EFIAPI IsLabelExcludedThunk(const CHAR16 *VolumeLabel) {
  return Record("VolumeLabelFilter.IsLabelExcluded", Narrow(VolumeLabel), [&](Platform &p) -> BOOLEAN {
    bool terminated = false;
    const std::u16string label = ReadDriverString(VolumeLabel, &terminated);
    // A NULL or unterminated label fails the test and answers FALSE before anything reaches Asked.
    if (VolumeLabel == nullptr || !terminated) {
      ADD_FAILURE() << "IsLabelExcluded was given no terminated label";
      return FALSE;
    }
    p.labelFilter.Asked.push_back(label);
    return p.labelFilter.Excluded.count(label) != 0;
  });
}

}  // namespace

void VolumeLabelFilter::Install(std::set<std::u16string> excluded) {
  // Installing again replaces the set but keeps Asked.
  Excluded = std::move(excluded);
  HOSTFW_UNIMPLEMENTED(Protocol, Reserved, "VolumeLabelFilter.Reserved");
  Protocol.IsLabelExcluded = IsLabelExcludedThunk;
  handles_.Install(handles_.AddHandle(), VOLUME_LABEL_FILTER_PROTOCOL_GUID, &Protocol);
}

}  // namespace hostfw
