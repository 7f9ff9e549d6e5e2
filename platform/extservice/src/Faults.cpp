/*
 * Turns faults.ini in the state folder into a list of per-method faults and back, and picks the
 * one that applies to a call. ReadFaults runs the text through ParseIni, checks each entry and
 * throws at the first bad one; a missing file gives an empty list. FindFault then searches that
 * list. Nothing is cached here, so an edit to the file takes effect at the next ReadFaults.
 */
#include "Faults.h"

#include <set>
#include <stdexcept>

#include "Files.h"
#include "Ini.h"
#include "Text.h"

namespace extsvc {
namespace {

// Parsing and naming share this table. A kind left out of it could not be parsed, and
// FaultKindName would fall back to "none" for it, so WriteFaults would store it as no fault.
constexpr std::pair<FaultKind, std::string_view> kKinds[] = {
    {FaultKind::None, "none"},
    {FaultKind::Error, "error"},
    {FaultKind::Http500, "http500"},
    {FaultKind::Drop, "drop"},
    {FaultKind::Empty, "empty"},
    {FaultKind::EmptyEnvelope, "empty_envelope"},
    {FaultKind::Garbage, "garbage"},
    {FaultKind::GarbageEnvelope, "garbage_envelope"},
    {FaultKind::WrongRoot, "wrong_root"},
    {FaultKind::WrongMethod, "wrong_method"},
};

}  // namespace

std::optional<FaultKind> ParseFaultKind(std::string_view name) {
  for (const auto& [kind, text] : kKinds) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

std::string_view FaultKindName(FaultKind kind) {
  for (const auto& [k, text] : kKinds) {
    if (k == kind) return text;
  }
  return "none";
}

fs::path FaultsPath(const fs::path& stateDir) { return stateDir / "faults.ini"; }

std::vector<Fault> ReadFaults(const fs::path& stateDir) {
  const auto text = ReadFile(FaultsPath(stateDir));
  std::vector<Fault> faults;
  if (!text) return faults;
  try {
    std::set<std::string> seen;
    for (const IniSection& section : ParseIni(*text)) {
      Fault fault;
      fault.method = section.name;
      // FindFault stops at the first match, so a second section for the same method would be
      // ignored silently; it is refused instead.
      if (!seen.insert(section.name).second) throw IniError(section.line, "[" + section.name + "] given twice");
      bool haveKind = false;
      for (const IniEntry& e : section.entries) {
        if (e.key == "kind") {
          const auto kind = ParseFaultKind(e.value);
          if (!kind) throw IniError(e.line, "unknown fault kind '" + e.value + "'");
          fault.kind = *kind;
          haveKind = true;
        } else if (e.key == "code") {
          const auto code = ParseInt32(e.value);
          if (!code) throw IniError(e.line, "code must be a 32-bit integer");
          fault.code = *code;
        } else if (e.key == "text") {
          if (!IsXmlText(e.value)) throw IniError(e.line, "text is not UTF-8 text that XML can carry");
          fault.text = e.value;
        } else if (e.key == "delay_ms") {
          const auto delay = ParseInt32(e.value);
          // The sign is tested before the cast to unsigned. 0 and 600000 pass; -1 and 600001 are
          // refused.
          if (!delay || *delay < 0 || static_cast<uint32_t>(*delay) > kMaxFaultDelayMs) {
            throw IniError(e.line, "delay_ms must be from 0 to " + std::to_string(kMaxFaultDelayMs));
          }
          fault.delayMs = static_cast<uint32_t>(*delay);
        } else if (e.key == "answer_method") {
          if (!IsXmlText(e.value)) throw IniError(e.line, "answer_method is not UTF-8 text that XML can carry");
          fault.answerMethod = e.value;
        } else {
          throw IniError(e.line, "unknown key '" + e.key + "'");
        }
      }
      // A delay alone is enough: delay_ms = 250 without a kind keeps FaultKind::None and just
      // waits. With neither a kind nor a delay above 0 the section would do nothing.
      if (!haveKind && fault.delayMs == 0) throw IniError(section.line, "[" + section.name + "] needs a kind");
      faults.push_back(std::move(fault));
    }
  } catch (const IniError& error) {
    // IniError already starts with the line number; the path is put in front of it here.
    throw std::runtime_error(FaultsPath(stateDir).string() + " " + error.what());
  }
  return faults;
}

void WriteFaults(const fs::path& stateDir, const std::vector<Fault>& faults) {
  IniWriter w;
  w.Comment("Faults injected by quelt_extservice, per method ([*] for all). Read before every request.");
  for (const Fault& f : faults) {
    w.Section(f.method);
    w.Entry("kind", FaultKindName(f.kind));
    // Fields that the kind does not use are left out, so reading the file back gives their
    // defaults, such as code -1.
    if (f.kind == FaultKind::Error) {
      w.Entry("code", f.code);
      w.Entry("text", f.text);
    }
    if (f.kind == FaultKind::WrongMethod) w.Entry("answer_method", f.answerMethod);
    if (f.delayMs) w.Entry("delay_ms", static_cast<long long>(f.delayMs));
  }
  WriteFileAtomic(FaultsPath(stateDir), w.Text(), 0600);
}

// Returns a copy, so the list may be a temporary. The [*] entry is only remembered during the
// scan, which lets an exact match further down still win.
std::optional<Fault> FindFault(const std::vector<Fault>& faults, std::string_view method) {
  const Fault* any = nullptr;
  for (const Fault& f : faults) {
    if (f.method == method) return f;
    if (f.method == "*" && !any) any = &f;
  }
  if (any) return *any;
  return std::nullopt;
}

}  // namespace extsvc
