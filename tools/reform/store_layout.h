// The archive store's layout, read back from an archive's place: which
// directory an archive in a store holds the files of.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/machine.h"

namespace reform {

// For an archive in an archive store, the directory its place names: the
// store directory is a drive letter + ".zip" in a drive's root, the
// archive's path below it is the directory's path + "." + an extension.
// A:\C.zip\DATA\OLD.DOC holds C:\DATA\OLD; the archive names "drive" and
// "ROOT" (as the programs spell them) hold the drive's root C:\. The
// extension is what follows the archive file's last ".". Nothing for an
// archive elsewhere. The result is a full DOS name in upper case.
std::optional<std::string> store_base(std::string_view archive_dos_name);

// The same directory spelled as the archive's place spells it on the host
// (where the place is still to be made, as given), for a name to be found
// on the host exactly as the archive names it.
std::optional<std::string> spelled_store_base(std::string_view archive_dos_name);
std::optional<std::string> spelled_store_base(const dos::HostName& archive);

}  // namespace reform
