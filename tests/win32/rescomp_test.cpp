// The resource compiler's handling of bad input: each mistake is named with
// its file and line, the exit status is non-zero and no output is left. (What
// it builds from sound input is checked through the embedded tables in
// module_test.cpp; the re-encoding of text files is checked here.)

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "StateDir.h"
#include "win32/resources.h"

#ifndef QW_RESCOMP_PATH
#error "win32_tests needs QW_RESCOMP_PATH, the path of quelt_rescomp (see tests/CMakeLists.txt)"
#endif

namespace {

// Runs the resource compiler as a separate process on small inputs written to a scratch directory,
// and judges it by its exit status, its merged output and the out.cpp it leaves. A table of bad
// inputs drives one parameterised test, while two further tests compile sound input. For the sound
// input the generated source is not built: its text is searched, or BlobOf turns it back into
// bytes and ResourceData picks one resource out of them.
struct RunResult {
  // Stays -1 when the pipe can't be opened or the process doesn't exit normally. As that is
  // neither 0 nor 1, such a run fails the tests for sound and for bad input alike.
  int status = -1;
  std::string output;
};

RunResult Compile(const std::string& dir) {
  // The single quotes keep a path with spaces in one piece for the shell, so neither path may
  // contain a single quote itself. Error output is merged into standard output because popen hands
  // over only the latter, and the messages must be found whichever stream carries them.
  const std::string command = std::string("'") + QW_RESCOMP_PATH + "' '" + dir +
                              "/test.manifest' '" + dir + "/out.cpp' 2>&1";
  RunResult run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  // The output is drained to its end before pclose, so a long message can't leave the child
  // blocked on a full pipe. The buffer has no terminator, hence the append with the count that
  // fread returned.
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  // pclose returns a wait status, not the exit code, and WEXITSTATUS has a meaning only after a
  // normal exit. A compiler killed by a signal therefore gives -1 and can't pass for one that
  // reported a mistake.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct Case {
  // Serves both as the end of the scratch directory's name and as the test's name suffix. It must
  // therefore be unique in the table and, as GoogleTest demands, consist of letters, digits and
  // underscores.
  const char* name;
  std::string manifest;
  // Pairs of file name and content, written beside the manifest. An empty list suits mistakes in
  // the manifest itself and files that are meant to be absent.
  std::vector<std::pair<std::string, std::string>> files;
  // A fragment that must occur somewhere in the output, not the whole of it. Several end just
  // before a path, such as "first defined at ", because the scratch directory's location isn't
  // fixed here.
  std::string message;
};

class RescompRejects : public ::testing::TestWithParam<Case> {};

TEST_P(RescompRejects, NamesTheMistakeAndWritesNothing) {
  const Case& c = GetParam();
  const std::string dir = qtest::MakeScratchDir(std::string("rescomp-") + c.name);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the compiler starts. Binary mode keeps the bytes exactly as the case gives them.
  std::ofstream(dir + "/test.manifest", std::ios::binary) << c.manifest;
  for (const auto& [name, content] : c.files)
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  const RunResult run = Compile(dir);
  // Exactly 1 is required, not just any failure: a crash gives -1 and a shell that can't find the
  // program gives 127, and neither shows that the mistake was recognised.
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(dir + "/out.cpp"));
  // A temporary file left under this name also fails the case, even if out.cpp itself was never
  // created.
  EXPECT_FALSE(std::filesystem::exists(dir + "/out.cpp.tmp"));
}

// One-line manifest for the cases whose mistake lies in strings.txt, so the expected location is a
// line of that file and not of the manifest.
const std::string kStrings = "STRINGTABLE strings.txt\n";
// The same for dialog templates. Comment lines count towards the reported line: in
// dialog_duplicate_id the second control 5 follows SIZE, a control and a comment, hence d.dlg:4.
const std::string kDialog = "DIALOG 7 d.dlg\n";

INSTANTIATE_TEST_SUITE_P(
    BadInput, RescompRejects,
    ::testing::Values(
        Case{"duplicate_string",
             kStrings,
             {{"strings.txt", "5\t\"a\"\n5\t\"b\"\n"}},
             "strings.txt:2: duplicate string id 5 (first defined at "},
        Case{"duplicate_across_files",
             "STRINGTABLE a.txt\nSTRINGTABLE b.txt\n",
             {{"a.txt", "3 \"a\"\n"}, {"b.txt", "# b\n3 \"b\"\n"}},
             "b.txt:2: duplicate string id 3 (first defined at "},
        Case{"unterminated",
             kStrings,
             {{"strings.txt", "# x\n1\t\"abc\n"}},
             "strings.txt:2: the text has no closing quote"},
        Case{"unknown_escape",
             kStrings,
             {{"strings.txt", "1\t\"a\\qb\"\n"}},
             "strings.txt:1: unknown escape \\q"},
        Case{"short_hex",
             kStrings,
             {{"strings.txt", "1\t\"\\x4\"\n"}},
             "strings.txt:1: \\x needs two hex digits"},
        Case{"no_id",
             kStrings,
             {{"strings.txt", "\t\"abc\"\n"}},
             "strings.txt:1: expected a string id"},
        Case{"no_space",
             kStrings,
             {{"strings.txt", "1\"abc\"\n"}},
             "strings.txt:1: expected white space and a quoted text"},
        Case{"bad_utf8",
             kStrings,
             {{"strings.txt", "1\t\"\xff\"\n"}},
             "strings.txt:1: invalid UTF-8"},
        Case{"lone_surrogate",
             kStrings,
             {{"strings.txt", "1\t\"\\ud800\"\n"}},
             "strings.txt:1: unpaired surrogate"},
        Case{"trailing",
             kStrings,
             {{"strings.txt", "1\t\"a\" b\n"}},
             "strings.txt:1: unexpected characters after the closing quote"},
        Case{"id_range",
             kStrings,
             {{"strings.txt", "70000\t\"a\"\n"}},
             "strings.txt:1: string id 70000 is out of range"},
        Case{"empty_text",
             kStrings,
             {{"strings.txt", "4\t\"\"\n"}},
             "strings.txt:1: string 4 is empty"},
        Case{"duplicate_resource",
             "RCDATA 7 a.bin\n\nRCDATA 7 a.bin\n",
             {{"a.bin", "x"}},
             "test.manifest:3: duplicate resource (kind 10, id 7, language 1033); first defined "
             "at "},
        Case{"duplicate_named_kind",
             "PNG logo a.bin\npng LOGO a.bin\n",
             {{"a.bin", "x"}},
             "test.manifest:2: duplicate resource (kind png, id LOGO, language 1033)"},
        Case{"duplicate_version",
             "VERSION 1.0.0.0\nVERSION 2.0.0.0\n",
             {},
             "test.manifest:2: duplicate resource (kind 16, id 1, language 1033)"},
        Case{"string_block_clash",
             "6 1 a.bin\nSTRINGTABLE strings.txt\n",
             {{"a.bin", "x"}, {"strings.txt", "2 \"a\"\n"}},
             "duplicate resource (kind 6, id 1, language 1033)"},
        Case{"bad_version",
             "VERSION 1.2.3\n",
             {},
             "test.manifest:1: VERSION needs four numbers a.b.c.d"},
        Case{"version_range",
             "VERSION 1.2.3.70000\n",
             {},
             "test.manifest:1: VERSION numbers must be 0-65535"},
        Case{"missing_file", "\nRCDATA 1 nope.bin\n", {}, "test.manifest:2: cannot read "},
        Case{"missing_table", "STRINGTABLE nope.txt\n", {}, "test.manifest:1: cannot read "},
        Case{"bad_line", "BINARYPDF 1\n", {}, "test.manifest:1: expected <KIND> <id> <file>"},
        Case{"bad_kind",
             "9X 1 a.bin\n",
             {{"a.bin", "x"}},
             "test.manifest:1: kind \"9X\" is neither"},
        Case{"zero_id",
             "RCDATA 0 a.bin\n",
             {{"a.bin", "x"}},
             "test.manifest:1: id 0 is not allowed"},
        Case{"bad_language",
             "LANGUAGE english\n",
             {},
             "test.manifest:1: language \"english\" is not a number"},
        // Dialog templates.
        Case{"dialog_without_size",
             kDialog,
             {{"d.dlg", "CAPTION \"x\"\n"}},
             "d.dlg: the dialog has no SIZE line"},
        Case{"dialog_zero_size", kDialog, {{"d.dlg", "SIZE 0 10\n"}}, "d.dlg:1: the dialog's size must be above 0"},
        Case{"dialog_unknown_kind",
             kDialog,
             {{"d.dlg", "SIZE 10 10\ndial 5 \"\" 0 0 1 1\n"}},
             "d.dlg:2: \"dial\" is neither a header keyword"},
        Case{"dialog_duplicate_id",
             kDialog,
             {{"d.dlg", "SIZE 10 10\ncheck 5 \"a\" 0 0 1 1\n# b\nstatic 5 \"b\" 0 0 1 1\n"}},
             "d.dlg:4: duplicate control id 5 (first used at "},
        Case{"dialog_short_control",
             kDialog,
             {{"d.dlg", "SIZE 10 10\nbutton 1 \"OK\" 0 0 1\n"}},
             "d.dlg:2: expected button <id> \"text\" <x> <y> <cx> <cy> [flags]"},
        Case{"dialog_bad_flag",
             kDialog,
             {{"d.dlg", "SIZE 10 10\ncheck 1 \"a\" 0 0 1 1 sort\n"}},
             "d.dlg:2: unknown flag \"sort\" for check"},
        Case{"dialog_coordinate_range",
             kDialog,
             {{"d.dlg", "SIZE 10 10\nstatic -1 \"a\" 40000 0 1 1\n"}},
             "d.dlg:2: coordinate \"40000\" is not a number -32768..32767"},
        Case{"dialog_id_range",
             kDialog,
             {{"d.dlg", "SIZE 10 10\nstatic -2 \"a\" 0 0 1 1\n"}},
             "d.dlg:2: control id \"-2\" is not a number -1..65535"},
        Case{"dialog_header_after_controls",
             kDialog,
             {{"d.dlg", "SIZE 10 10\nstatic -1 \"a\" 0 0 1 1\nCAPTION \"late\"\n"}},
             "d.dlg:3: CAPTION must come before the first control"},
        Case{"dialog_child_and_popup",
             kDialog,
             {{"d.dlg", "SIZE 10 10\nSTYLE CHILD POPUP\n"}},
             "d.dlg:2: a dialog is either CHILD or POPUP"},
        Case{"dialog_bad_text",
             kDialog,
             {{"d.dlg", "SIZE 10 10\nstatic -1 \"a\\q\" 0 0 1 1\n"}},
             "d.dlg:2: unknown escape \\q"},
        Case{"dialog_missing_file", "DIALOG 7 nope.dlg\n", {}, "test.manifest:1: cannot read "},
        // Text re-encoded as UTF-16LE.
        Case{"utf16_bad_byte",
             "WATERMARK 1 p.xml UTF16LE-BOM\n",
             {{"p.xml", "<a>\n\xff</a>"}},
             "p.xml:2: invalid UTF-8 at byte 0xFF"},
        Case{"utf16_truncated",
             "WATERMARK 1 p.xml UTF16LE-BOM\n",
             {{"p.xml", "<a>\xe2\x82"}},
             "p.xml:1: invalid UTF-8 at byte 0xE2"},
        Case{"utf16_overlong",
             "RCDATA 1 p.xml UTF16LE-BOM\n",
             {{"p.xml", "\xc0\xaf"}},
             "p.xml:1: invalid UTF-8 at byte 0xC0"},
        Case{"utf16_surrogate",
             "RCDATA 1 p.xml UTF16LE-BOM\n",
             {{"p.xml", "a\r\nb\r\n\xed\xa0\x80"}},
             "p.xml:3: invalid UTF-8 at byte 0xED"},
        Case{"unknown_encoding",
             "RCDATA 1 p.xml UTF8\n",
             {{"p.xml", "a"}},
             "test.manifest:1: unknown encoding \"UTF8\""},
        Case{"too_many_words",
             "RCDATA 1 p.xml UTF16LE-BOM x\n",
             {{"p.xml", "a"}},
             "test.manifest:1: expected <KIND> <id> <file> [<encoding>]"},
        Case{"dialog_twice",
             "DIALOG 7 d.dlg\nDIALOG 7 d.dlg\n",
             {{"d.dlg", "SIZE 10 10\n"}},
             "test.manifest:2: duplicate resource (kind 5, id 7, language 1033)"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// String 1 and RCDATA 7 each occur twice, which is accepted only because the LANGUAGE line between
// them puts the second pair under 0x407. Without it they would be the duplicates that the table
// above expects to be refused.
TEST(Rescomp, AcceptsOneIdInTwoLanguagesQuotedPathsAndWindowsLineEnds) {
  const std::string dir = qtest::MakeScratchDir("rescomp-sound");
  std::ofstream(dir + "/test.manifest", std::ios::binary)
      << "# comment\r\nSTRINGTABLE en.txt\r\nRCDATA 7 \"with space.bin\"  # trailing comment\r\n"
         "LANGUAGE 0x407\r\nSTRINGTABLE de.txt\r\nRCDATA 7 \"with space.bin\"\r\n";
  // The literal is split after the byte-order mark because a hex escape swallows every hex digit
  // that follows: joined up, \xBF1 would be read as one escape.
  std::ofstream(dir + "/en.txt", std::ios::binary) << "\xEF\xBB\xBF"
                                                      "1\t\"One\"\r\n";
  // Differs from en.txt on purpose in its form: spaces instead of a tab, a trailing comment, a
  // bare LF and no byte-order mark.
  std::ofstream(dir + "/de.txt", std::ios::binary) << "1   \"Eins\" # comment\n";
  std::ofstream(dir + "/with space.bin", std::ios::binary) << "data";
  const RunResult run = Compile(dir);
  // Stops the test here on failure, since without out.cpp the searches below would only add
  // misleading errors.
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream in(dir + "/out.cpp");
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the generator's exact text, so even a change of spacing fails. The "used" attribute
  // keeps the compiler from dropping an array that looks unreferenced.
  EXPECT_NE(source.find("__attribute__((section(\".qwres\"), used, aligned(16)))"),
            std::string::npos);
  EXPECT_NE(source.find("qw::RegisterModuleResources(&kBlob, kBlob, sizeof kBlob)"),
            std::string::npos);
}

// The blob of a generated source: the bytes of its kBlob array.
std::vector<unsigned char> BlobOf(const std::string& source) {
  std::vector<unsigned char> blob;
  // Starting at the array's declaration skips any hex number earlier in the source. If the array
  // is missing, the search below finds nothing and the blob is empty.
  const size_t start = source.find("kBlob[]");
  const size_t end = source.find("};", start);
  // Expects each byte as 0x and two digits: it reads the two after the prefix, then moves four
  // characters on. "0xFF, 0xFE" gives FF and FE. When no prefix is left, find returns npos, which
  // is never below end, and the loop stops.
  for (size_t at = source.find("0x", start); at < end; at = source.find("0x", at + 4))
    blob.push_back(static_cast<unsigned char>(std::stoul(source.substr(at + 2, 2), nullptr, 16)));
  return blob;
}

// The data of the resource with a numeric id, empty when there is none.
std::string ResourceData(const std::vector<unsigned char>& blob, uint32_t id) {
  qw::ResourceBlobHeader header;
  if (blob.size() < sizeof header) return {};
  std::memcpy(&header, blob.data(), sizeof header);
  for (uint32_t i = 0; i < header.count; ++i) {
    qw::ResourceBlobEntry entry;
    // Entries lie in a row straight after the header. They are copied out with memcpy because the
    // vector's bytes needn't be aligned for the struct.
    std::memcpy(&entry, blob.data() + sizeof header + i * sizeof entry, sizeof entry);
    // A non-zero idNameOffset marks an entry with a name instead of a number. Kind and language
    // aren't compared and the first match wins, so a test must give each resource it looks up its
    // own id.
    if (entry.idNameOffset == 0 && entry.id == id)
      return std::string(reinterpret_cast<const char*>(blob.data()) + entry.dataOffset, entry.dataSize);
  }
  return {};
}

TEST(Rescomp, StoresUtf8TextAsUtf16LeBehindAByteOrderMarkWhenAsked) {
  const std::string dir = qtest::MakeScratchDir("rescomp-utf16");
  std::ofstream(dir + "/test.manifest", std::ios::binary)
      << "WATERMARK 1090 p.xml UTF16LE-BOM\nRCDATA 2 p.xml\nRCDATA 3 \"plain text.xml\" UTF16LE-BOM\n";
  // A UTF-8 byte-order mark, a two-byte character, CR LF and a character
  // beyond the basic plane (a surrogate pair).
  const std::string text = "\xEF\xBB\xBF<a>\xC3\xA9\r\n\xF0\x9F\x98\x80</a>\n";
  // The same file is stored twice, as 1090 with the encoding option and as 2 without, so the two
  // results differ only through the option.
  std::ofstream(dir + "/p.xml", std::ios::binary) << text;
  std::ofstream(dir + "/plain text.xml", std::ios::binary) << "x";
  const RunResult run = Compile(dir);
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream in(dir + "/out.cpp");
  const std::vector<unsigned char> blob =
      BlobOf(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));

  // The three-byte mark of the input becomes a single FF FE and isn't doubled. C3 A9 becomes E9
  // 00, and CR LF is kept. F0 9F 98 80 is U+1F600: less 0x10000 that leaves 0xF600, whose upper
  // ten bits 0x3D give D83D and lower ten bits 0x200 give DE00, stored low byte first. The length
  // 28 is passed because the text holds zero bytes.
  const std::string expected("\xFF\xFE<\0a\0>\0\xE9\0\r\0\n\0\x3D\xD8\x00\xDE<\0/\0a\0>\0\n\0", 28);
  EXPECT_EQ(ResourceData(blob, 1090), expected);
  EXPECT_EQ(ResourceData(blob, 2), text);  // without the option the bytes stay as they are
  // A file without a byte-order mark of its own gains one, so "x" becomes four bytes.
  EXPECT_EQ(ResourceData(blob, 3), std::string("\xFF\xFEx\0", 4));
}

}  // namespace
