// qhost: loads plug-in modules through the host's real handshake, setup and
// initialisation, prints what each registered (function and callback
// tables), opens the documents it is given as the host opens them (its file
// handlers and security handlers first), unloads the modules and prints what
// each Unload withdrew.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Cli.h"
#include "host/entries.h"
#include "host/host.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace {

using qhost::cli::kDefaultPlugin;

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: qhost [--plugin FILE]... [--open FILE]... [--offer-version N]\n"
               "       qhost SUBCOMMAND [ARGS...]   (qhost SUBCOMMAND --help for its options)\n"
               "       qhost help [SUBCOMMAND] | --help | -h | --version\n"
               "\n"
               "Loads each plug-in module (default: plugins/%s beside this program)\n"
               "through the host's handshake, setup and initialisation, prints what it\n"
               "registered (function tables and callback tables), then unloads it and\n"
               "prints which callback tables its Unload withdrew.\n"
               "\n"
               "  --plugin FILE        a plug-in module (.qpi) to load; may be repeated\n"
               "  --open FILE          a document to open once the modules are initialised\n"
               "                       (through their file and security handlers), then close;\n"
               "                       may be repeated\n"
               "  --offer-version N    the interface version the host offers (default 0x10000)\n"
               "  --help               this text\n"
               "  --version            the version of qhost and of the host\n",
               kDefaultPlugin);
  // The list comes from the registered subcommands, so a new one shows up here without a change to
  // this text.
  if (!qhost::cli::Subcommands().empty()) {
    std::fprintf(out, "\nsubcommands:\n");
    for (const auto& subcommand : qhost::cli::Subcommands()) {
      std::fprintf(out, "  %-20s %s\n", subcommand.name, subcommand.summary);
    }
  }
  std::fprintf(out, "\nExit status: 0 done, 1 failed, 2 bad arguments.\n");
}

const char* Filled(const void* slot) { return slot ? "set" : "empty"; }

// Describes one loaded module from its record alone and makes no call into the module. Tables it
// registered with the host are printed separately by PrintRegistrations.
void PrintPlugin(const qhost::PluginRecord& plugin) {
  std::printf("Plug-in %s\n", plugin.source.c_str());
  std::printf("  internal name    %s\n", plugin.internalName.c_str());
  std::printf("  display name     %s\n", qw::WideToUtf8(plugin.displayName).c_str());
  std::printf("  SDK version      %s\n", plugin.sdkVersion.empty() ? "(not exported)" : plugin.sdkVersion.c_str());
  std::printf("  interface        0x%X, declared version 0x%08X\n", static_cast<unsigned>(plugin.offeredVersion),
              plugin.declaredVersion);
  std::printf("  entries          export tables %s, import tables %s, Init %s, Unload %s\n",
              Filled(reinterpret_cast<const void*>(plugin.exportHfts)),
              Filled(reinterpret_cast<const void*>(plugin.importHfts)),
              Filled(reinterpret_cast<const void*>(plugin.init)),
              Filled(reinterpret_cast<const void*>(plugin.unload)));
  if (plugin.hasLifecycle) {
    std::string slots;
    // Slot 0 is skipped because it holds the table's size in bytes rather than a function, printed
    // below from its low 32 bits. With slots 1 and 3 filled the line ends in "1 3".
    for (size_t i = 1; i < plugin.lifecycle.size(); ++i) {
      if (plugin.lifecycle[i]) slots += (slots.empty() ? "" : " ") + std::to_string(i);
    }
    std::printf("  lifecycle table  %u bytes, slots set: %s\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(plugin.lifecycle[0]) & 0xFFFFFFFFu),
                slots.empty() ? "none" : slots.c_str());
  } else {
    std::printf("  lifecycle table  none\n");
  }
  std::printf("  published tables %s\n", plugin.publishedHfts.empty() ? "none" : "");
  for (const auto& name : plugin.publishedHfts) std::printf("    %s\n", name.c_str());
}

std::string Describe(const qhost::TableRegistration& record) {
  return record.filterName.empty() ? record.kind : record.kind + " " + record.filterName;
}

// Field 0 is the header, field 1 the client data, the rest the callbacks.
// A declared size beyond this is not trusted far enough to read.
constexpr uint32_t kMaxTableBytes = 4096;

void PrintTable(const qhost::TableRegistration& record) {
  std::printf("    %-28s %u bytes", Describe(record).c_str(), record.size);
  // The size is in bytes and the table is read as an array of pointers. With 8-byte pointers, 40
  // bytes make 5 fields and so 3 callback slots. The cap limits how far the loop below reads,
  // while the size printed above stays the declared one.
  const size_t fields = std::min(record.size, kMaxTableBytes) / sizeof(void*);
  // Too short to hold both the header and the client data. Going on would read slots[1] past the
  // end and make fields - 2 wrap around to a huge number.
  if (fields < 2) {
    std::printf(", no client data field\n");
    return;
  }
  const auto* slots = static_cast<const void* const*>(record.table);
  size_t set = 0;
  // The comparison adds 1 for a filled slot and 0 for an empty one.
  for (size_t i = 2; i < fields; ++i) set += slots[i] != nullptr;
  std::printf(", %zu of %zu slots set, client data %s%s\n", set, fields - 2, Filled(slots[1]),
              record.size > kMaxTableBytes ? " (size beyond what qhost reads)" : "");
}

void PrintRegistrations(const qhost::PluginRecord& plugin, const std::vector<qhost::TableRegistration>& records) {
  size_t count = 0;
  // The records cover all plug-ins, so they are filtered by owner, and withdrawn ones are left
  // out. They are counted first because "none" belongs on the heading line, before any table is
  // printed.
  for (const auto& record : records) count += record.pluginId == plugin.id && record.active;
  std::printf("  callback tables  %s\n", count ? "" : "none");
  for (const auto& record : records) {
    if (record.pluginId == plugin.id && record.active) PrintTable(record);
  }
}

// What the plug-in's Unload withdrew itself, and what the host had to drop.
void PrintUnload(const qhost::PluginRecord& plugin, const std::vector<qhost::TableRegistration>& before,
                 const std::vector<qhost::TableRegistration>& after) {
  std::printf("Unloaded %s\n", plugin.internalName.c_str());
  std::string withdrawn;
  std::string dropped;
  // The lists are matched by position, so a record must keep its index across the unload: the host
  // has to mark it inactive and not erase it. Records beyond the shorter list are ignored.
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    // Leaves only this plug-in's tables that went from active to inactive. One withdrawn earlier
    // was already inactive in before and is not counted again.
    if (before[i].pluginId != plugin.id || !before[i].active || after[i].active) continue;
    // The flag is read from the later list, because it tells how the table went: by the plug-in's
    // own call or dropped by the host.
    std::string& list = after[i].unregistered ? withdrawn : dropped;
    list += (list.empty() ? "" : ", ") + Describe(after[i]);
  }
  std::printf("  withdrawn        %s\n", withdrawn.empty() ? "none" : withdrawn.c_str());
  std::printf("  left to the host %s\n", dropped.empty() ? "none" : dropped.c_str());
}

// Looks up a host function by the category and selector its entry type carries and casts it to
// that type's signature. Keeping the three together in Entry means a caller cannot pair a selector
// with another function's signature.
template <class Entry>
typename Entry::Fn Resolve(qhost::Host& host) {
  return reinterpret_cast<typename Entry::Fn>(host.Resolve(Entry::category, Entry::selector, 0));
}

// Opens the document as the host opens a file the user chose, says what it
// found and closes it again. False, with the host's reason, when it did not
// open.
bool OpenAndClose(qhost::Host& host, const std::string& file) {
  std::string whyNot;
  HostDocument doc = host.OpenDocumentFile(qhost::cli::UserPathToHost(file).c_str(), &whyNot);
  if (!doc) {
    // The host may refuse without giving a reason, so a general one is supplied. No document is
    // open at this point and there is nothing to close.
    qhost::cli::Failed(file, whyNot.empty() ? "the host did not open it" : whyNot);
    return false;
  }
  const int32_t pages = Resolve<qhost::entries::HostPdfDocGetPageCount>(host)(host.PdfDocumentOf(doc));
  std::printf("Opened %s: %d page%s, %s\n", file.c_str(), pages, pages == 1 ? "" : "s",
              qhost::cli::DescribeProtection(host.ProtectionOf(doc)).c_str());
  // The page count and the protection are both read through the document handle, so closing comes
  // after them.
  host.CloseDocument(doc);
  return true;
}

}  // namespace

// Runs in one of two modes. A first argument without a leading dash names a subcommand, which gets
// the remaining arguments; otherwise the options are read and the modules are loaded, listed,
// given the documents and unloaded. Registered subcommands are tried before the built-in word
// help.
int main(int argc, char** argv) {
  using qhost::cli::UsageError;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0].rfind("-", 0) != 0) {
    if (const auto* subcommand = qhost::cli::FindSubcommand(args[0])) {
      return subcommand->run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (args[0] == "help") {
      if (args.size() == 1) {
        PrintUsage(stdout);
        return qhost::cli::kExitDone;
      }
      const auto* subcommand = qhost::cli::FindSubcommand(args[1]);
      if (!subcommand) return UsageError(args[1], "unknown subcommand");
      // Help for a subcommand is its own --help output, so each must accept that option as its
      // only argument.
      return subcommand->run({"--help"});
    }
    return UsageError(args[0], "unknown subcommand");
  }
  std::vector<std::string> modules;
  std::vector<std::string> documents;
  qhost::Host::LoadOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return qhost::cli::kExitDone;
    }
    if (arg == "--version") {
      // Answered before the host is started, so printing the version loads no module.
      std::printf("qhost %s (host %s %s)\n", QUELT_VERSION, qw::WideToUtf8(qhost::Host::Instance().ProductName()).c_str(),
                  qw::WideToUtf8(qhost::Host::Instance().VersionText()).c_str());
      return qhost::cli::kExitDone;
    }
    // One check for the three options that take a value. It makes each ++i below stay within the
    // arguments, so a new option with a value must be added here as well.
    if ((arg == "--plugin" || arg == "--open" || arg == "--offer-version") && i + 1 >= args.size()) {
      return UsageError(arg, "needs a value");
    }
    if (arg == "--plugin") {
      modules.push_back(args[++i]);
    } else if (arg == "--open") {
      documents.push_back(args[++i]);
    } else if (arg == "--offer-version") {
      char* end = nullptr;
      const std::string& text = args[++i];
      // Base 0 takes the notation from the prefix: "0x10000" and "65536" give the same number, and
      // a leading 0 means octal. Text left over after the number, as in "12x", is refused below.
      const long value = std::strtol(text.c_str(), &end, 0);
      if (text.empty() || !end || *end) return UsageError(arg, "not a number: " + text);
      options.offeredVersion = static_cast<int32_t>(value);
    } else {
      return UsageError(arg, "unknown option");
    }
  }

  qhost::Host& host = qhost::Host::Instance();
  host.Start();
  // Set before the first module is loaded, so that message boxes raised during handshake and
  // initialisation are printed too.
  host.SetMessageBoxObserver([](const qhost::MessageBoxRecord& box) {
    std::printf("[message box] %s: %s -> %d\n", qw::WideToUtf8(box.caption).c_str(),
                qw::WideToUtf8(box.text).c_str(), box.answer);
  });
  // The default applies only when no --plugin was given; naming a module replaces it.
  if (modules.empty()) modules.push_back(host.PluginsFolderNative() + "/" + kDefaultPlugin);

  int status = 0;
  for (const auto& module : modules) {
    std::string error;
    // A module that fails to load sets the exit status but does not stop the rest, so one run
    // reports on all of them.
    if (!host.LoadPluginModule(module, &error, options)) status = qhost::cli::Failed(module, error);
  }
  // Printed after the last module has loaded, so each plug-in's list also shows what it registered
  // while later ones were being loaded.
  for (const auto& plugin : host.Plugins()) {
    PrintPlugin(*plugin);
    PrintRegistrations(*plugin, host.Registrations());
  }
  for (const auto& document : documents) {
    // A document that does not open marks the run as failed, and the following ones are still
    // tried.
    if (!OpenAndClose(host, document)) status = 1;
  }
  // Unload in reverse order of loading, as the host does when it closes.
  const auto& plugins = host.Plugins();
  // The loop walks the host's own list and uses the record again after unloading it, so
  // UnloadPlugin must neither erase the entry nor free the record.
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
    // A copy, even if the host hands out a reference. Without it both lists given to PrintUnload
    // would be the same and no withdrawal would show.
    const auto before = host.Registrations();
    host.UnloadPlugin(it->get());
    PrintUnload(**it, before, host.Registrations());
  }
  host.Shutdown();
  return status;
}
