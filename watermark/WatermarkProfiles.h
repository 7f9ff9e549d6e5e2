// Watermark profile files: one XML file per profile (UTF-16LE behind FF FE)
// in the user's watermark folder, named after the profile; the file side of
// the watermark manager's buttons (new, save, rename, delete, import,
// export) with the messages they show; and the encoded text export in the
// form publishing licences carry profiles in.
//
// Profile names become file names, and names come from files and licences,
// so a name that could leave the folder (a separator, "..", ":", or a
// character no file name may hold) is refused wherever a path is made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_types.h"
#include "watermark/WatermarkMarkupParse.h"

inline constexpr const WCHAR* kProfileExtension = u".xml";
inline constexpr const WCHAR* kEncodedExportExtension = u".txt";
// The system error of a refused profile name.
inline constexpr DWORD kErrorInvalidName = 123;

// A profile of the folder as the manager's tree holds it: its path, its
// markup object and the names of its markups.
struct WatermarkProfile {
  std::u16string name;
  std::u16string path;
  std::unique_ptr<CQSWatermarkMarkupParse> markups;
  std::vector<std::u16string> markupNames;
};

// True when the name can be a file name inside the watermark folder.
bool IsSafeProfileName(const std::u16string& name);

// The host's per-user data folder + "RMS\Watermark\" (with its separator),
// created as needed; 0 or the HRESULT of the failed creation.
HRESULT GetWatermarkFolder(std::u16string* folder);
// folder + name + ".xml", or the first folder + name + "(n)" + ".xml" that
// does not exist.
std::u16string MakeUniqueProfilePath(const std::u16string& name, const std::u16string& folder);
// A new empty profile named after "New Profile": 0 with its file name, or
// an error code.
HRESULT CreateEmptyWatermarkProfile(std::u16string* fileName);
// Writes the profile's settings text over its file: 1 saved (or nothing to
// save), 0 failed.
int32_t SaveWatermarkProfile(const WatermarkProfile& profile);
// The ".xml" files of the folder, by file name.
void ListProfileFiles(std::vector<std::u16string>* fileNames);
// Every readable, valid profile of the folder; the others stay on disk.
std::vector<WatermarkProfile> LoadProfileTree();
// Reads one profile file; false for a read error, an empty file or a text
// that is not a valid profile.
bool LoadProfile(const std::u16string& path, WatermarkProfile* profile);
// Gives the profile's file a new name in its folder: 1 done, 0 refused or failed.
int32_t RenameProfile(WatermarkProfile* profile, const WCHAR* newName);
// Deletes the profile's file; false when it could not.
bool DeleteProfile(const WatermarkProfile& profile);

// New Profile: the new profile read back (1), or 0 after message 1048.
int32_t NewWatermarkProfile(HWND owner, WatermarkProfile* profile);
// Import of the file the user chose: 1 with the profile now in the folder;
// 0 when the file was ignored or refused (after its message). A refused
// file leaves nothing in the folder.
int32_t ImportWatermarkProfile(HWND owner, const std::u16string& chosenFile, WatermarkProfile* profile);
// Export of the profile into `folder` as XML (choice 0, a copy of its file)
// or encoded (choice 1, "<name>.txt"): 1 exported, 0 not (after its message,
// or when the user kept an existing file).
int32_t ExportWatermarkProfile(HWND owner, const WatermarkProfile& profile, int32_t choice, const std::u16string& folder);

// The encoded export's content: "Name:", the licence's application-data
// name ("QXRMSDWM-" + profile name), "Value:" and the compressed Base64 of
// the profile text with its terminating zero, lines ending in CR LF.
std::u16string EncodeProfileExport(const std::u16string& name, const std::u16string& settings);
