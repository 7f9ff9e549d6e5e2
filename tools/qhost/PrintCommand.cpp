// qhost print: prints a document as a user through the host's print path
// (the print dialog's choices go to the plug-in, which may refuse, records
// the print and draws its watermarks on every printed page) into a PDF file
// that holds the printed sheets.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Documents.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

// Used by the help text, the check of --copies and its message, so the three agree.
constexpr int32_t kMaxCopies = 999;

void PrintHelp() {
  std::printf(
      "usage: qhost print FILE [--as USER] [--pages RANGE] [--copies N] [--printer NAME] -o OUT.pdf\n"
      "\n"
      "Opens FILE as USER (as `qhost open` does) and prints it through the host's\n"
      "print path: the plug-in is asked first and may refuse (a print limit, a\n"
      "printer its server does not allow); it records the print and draws its\n"
      "security watermarks on every printed page. The printed sheets go to\n"
      "OUT.pdf, one page per printed page and copy. A refused print writes\n"
      "nothing and exits 1 with the plug-in's message.\n"
      "\n"
      "  --as USER       print as this user (an e-mail address); default: the current user\n"
      "  --pages RANGE   the pages, from 1: \"all\" (default), \"odd\", \"even\", \"current\",\n"
      "                  or a list such as 1-3,5\n"
      "  --copies N      copies, 1 to %d (default 1)\n"
      "  --printer NAME  the printer (default \"%s\"); \"\" for none of the system's\n"
      "  -o OUT.pdf      where the printed sheets go\n"
      "  --yes           answer Yes to the plug-in's questions\n",
      kMaxCopies, qw::WideToUtf8(PrintJob{}.printer).c_str());
}

// Takes decimal digits only: a sign, a blank or an empty text fails and leaves `*value` as it was.
// Seven digits allow at most 9999999, which fits an int32_t, so atoi cannot overflow. Zero passes;
// callers set their own minimum.
bool ReadNumber(const std::string& text, int32_t* value) {
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::atoi(text.c_str());
  return true;
}

// "all", "odd", "even", "current" as the print dialog's choices; otherwise
// a list of page numbers and runs ("1-3,5"), in that order.
bool ReadRange(const std::string& text, PrintJob* job, std::string* why) {
  if (text == "all" || text == "odd" || text == "even") {
    // These words are passed on as codes and add nothing to `pages`: "even" gives range "0" with
    // subset "2".
    job->rangeCode = "0";
    job->subsetCode = text == "all" ? "0" : text == "odd" ? "1" : "2";
    return true;
  }
  if (text == "current") {
    job->rangeCode = "4";
    return true;
  }
  size_t start = 0;
  // The test is <= so that a trailing comma is still looked at. For "3," the second round starts
  // at 2, the length of the text, finds an empty part and refuses it; an empty text fails the same
  // way in the first round.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t dash = part.find('-');
    int32_t first = 0, last = 0;
    // Without a dash the part must be one number; with one, both sides must be. Only the first
    // dash splits, so "1-3-5" leaves "3-5" as the second number, which ReadNumber refuses, and
    // "-3" fails on its empty first side.
    if (dash == std::string::npos ? !ReadNumber(part, &first)
                                  : !ReadNumber(part.substr(0, dash), &first) ||
                                        !ReadNumber(part.substr(dash + 1), &last)) {
      *why = "not a page range: " + text;
      return false;
    }
    // A single page is a run of one: "5" becomes 5 to 5.
    if (dash == std::string::npos) last = first;
    // Refuses page 0 and backward runs such as "3-1". It also keeps last - first from being
    // negative, which the cast to size_t in the next check relies on.
    if (first < 1 || last < first) {
      *why = "not a page range: " + text;
      return false;
    }
    // Counts the run before adding it, so "1-9999999" is refused without filling memory. The limit
    // covers the whole list: after "1-60000", a second "1-60000" would make 120000 and is refused.
    if (job->pages.size() + static_cast<size_t>(last - first) + 1 > 100000) {
      *why = "too many pages: " + text;
      return false;
    }
    // Order and repeats are kept: "5,1-2,5" gives 5, 1, 2, 5.
    for (int32_t page = first; page <= last; ++page) job->pages.push_back(page);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

int RunPrint(const std::vector<std::string>& args) {
  std::string file, user, out;
  bool yes = false;
  PrintJob job;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsHelp(arg)) {
      PrintHelp();
      return kExitDone;
    }
    const bool takesValue = arg == "--as" || arg == "--pages" || arg == "--copies" || arg == "--printer" || arg == "-o";
    // One check for all options that take a value, so each ++i below stays inside the list. An
    // option added below that reads a value must be named in `takesValue` too.
    if (takesValue && i + 1 >= args.size()) return UsageError(arg, "needs a value", "print");
    if (arg == "--as") {
      user = args[++i];
    } else if (arg == "--pages") {
      std::string why;
      if (!ReadRange(args[++i], &job, &why)) return UsageError(arg, why, "print");
    } else if (arg == "--copies") {
      if (!ReadNumber(args[++i], &job.copies) || job.copies < 1 || job.copies > kMaxCopies) {
        // The index already moved in the condition, so args[i] is the rejected value while `arg`
        // still refers to the option.
        return UsageError(arg, "copies must be 1 to " + std::to_string(kMaxCopies) + ": " + args[i], "print");
      }
    } else if (arg == "--printer") {
      job.printer = qw::Utf8ToWide(args[++i]);
    } else if (arg == "-o") {
      out = args[++i];
    } else if (arg == "--yes") {
      yes = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError(arg, "unknown option", "print");
    } else if (file.empty()) {
      file = arg;
    } else {
      return UsageError(arg, "one FILE only", "print");
    }
  }
  if (file.empty()) return UsageError("print", "FILE is missing", "print");
  if (out.empty()) return UsageError("print", "no output given (-o OUT.pdf)", "print");
  if (std::string problem = CheckInputFile(file); !problem.empty()) return Failed(file, problem);
  // OUT is checked along with FILE before the session starts, so an output path that is a folder
  // or a device ends the command before the document is opened.
  if (std::string problem = CheckOutputFile(out); !problem.empty()) return Failed(out, problem);

  Session session;
  if (!session.ok()) return Failed(file, session.errors().front());
  Host& host = session.host();
  UserAnswers answers(host, yes);
  std::string reason;
  const OpenedDocument opened = OpenAsUser(host, file, user, answers, &reason);
  if (!opened.document) return Failed(file, reason);
  // Messages shown while the document opened are dropped here, so that LastMessage after a failed
  // print speaks of the print.
  answers.Reset();
  std::string whyNot;
  // The host gets an absolute path, which does not depend on its working directory. Progress goes
  // to stderr, rewriting one line with \r until the last page ends it, so stdout carries just the
  // final result.
  const bool printed = host.PrintDocument(opened.document, job, std::filesystem::absolute(out).string(), &whyNot,
                                          [](int done, int total) {
                                            std::fprintf(stderr, "\rprinting page %d of %d", done, total);
                                            if (done == total) std::fprintf(stderr, "\n");
                                          });
  // Closed before the result is looked at, so the refused and the finished print both release the
  // document.
  host.CloseDocument(opened.document);
  if (!printed) {
    // The plug-in's own words say why it refused.
    const std::string& message = answers.LastMessage();
    // The host's reason decides which file the error names: one that starts with "cannot write" is
    // about OUT, any other about FILE. This depends on the host's wording, so a change to that
    // text changes the file named here.
    const bool aboutOutput = whyNot.rfind("cannot write", 0) == 0;
    return Failed(aboutOutput ? out : file, message.empty() ? whyNot : whyNot + ": " + message);
  }
  std::printf("Printed %s%s%s on %s to %s\n", file.c_str(), user.empty() ? "" : " as ", user.c_str(),
              job.printer.empty() ? "no printer of the system" : qw::WideToUtf8(job.printer).c_str(), out.c_str());
  return kExitDone;
}

}  // namespace

QHOST_SUBCOMMAND(print, "print a document as a user, watermarks included, into a PDF", RunPrint);

}  // namespace qhost::cli
