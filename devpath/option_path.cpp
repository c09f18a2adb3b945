/*
 * Classifies a load option by walking its device path nodes in place, without consulting any
 * device, until an IP node settles it.
 */
#include "devpath/option_path.h"

#include "devpath/device_path.h"

BOOLEAN IsNetworkDevicePath(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr) return FALSE;
  // An End This Instance node does not stop the walk, so later instances are searched too.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Option->FilePath; !DevPathIsEndEntire(Node);
       Node = DevPathNextNode(Node)) {
    if (DevPathIsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) ||
        DevPathIsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_IPv6_DP))
      return TRUE;
    // A malformed node would make the walk stand still.
    if (DevPathNodeLength(Node) < END_NODE_LENGTH) return FALSE;
  }
  return FALSE;
}
