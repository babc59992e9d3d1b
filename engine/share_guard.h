#pragma once
// The guard that keeps a backup out of an empty mount point: a destination
// under the volumes folder is written only while the volume it lies on is
// mounted. A failed or vanished mount leaves a plain local folder there, and
// a copy into it would look like a backup on the device.
#include <string>

namespace backup {

// False when `path` lies under the volumes folder (rb::VolumesFolder()) and
// the folder directly under it on its way (<volumes>/<name>) is not a mount
// point in the mount table. True for every path outside the volumes folder.
bool DestinationOnMountedVolume(const std::string& path);

// The name of the volume `path` lies on: the folder directly under the
// volumes folder on its way; "" for a path outside it (or the volumes
// folder itself).
std::string VolumeNameOf(const std::string& path);

}  // namespace backup
