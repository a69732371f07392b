// The About window's texts: the version line and the legal notices of every library the console
// is built on.

#include "console/About.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempDir.h"

namespace GUI {
namespace {

TEST(About, VersionLineNamesTheVersionAndWordSize) {
  const std::string text = AboutVersionText("1.2.3");
  // The expected word size follows the pointer size, so the test holds in 32-bit and 64-bit
  // builds.
  EXPECT_EQ(text.substr(0, text.find('\n')), sizeof(void*) == 8 ? "Version 1.2.3 64-bit" : "Version 1.2.3 32-bit");
  EXPECT_NE(text.find('\n'), std::string::npos) << "the maker's line follows";
}

TEST(About, LegalNoticeListsEveryLinkedLibraryWithItsLicence) {
  const std::string notice = LegalNotice();
  EXPECT_NE(notice.find("version 3 of the License, or (at your option) any later version (GPL-3.0-or-later)"),
            std::string::npos);
  struct Expected {
    const char* Name;
    const char* Licence;
  };
  for (const Expected& library : {Expected{"Qt (Core, Gui, Widgets)", "LGPL-3.0-only"}, {"Qt Charts", "GPL-3.0-only"},
                                  {"Qt Svg", "LGPL-3.0-only"}, {"QScintilla", "GPL-3.0-only"},
                                  {"Boost (Asio, Beast)", "BSL-1.0"}, {"pugixml", "MIT"}, {"zlib", "Zlib"},
                                  {"OpenSSL", "Apache-2.0"}, {"SQLite", "public domain"},
                                  {"ICU (International Components for Unicode)", "Unicode-DFS-2016"},
                                  {"nDPI", "LGPL-3.0-or-later"}}) {
    SCOPED_TRACE(library.Name);
    // An entry is a paragraph that opens with the library's name, so the search includes the blank
    // line before it and skips mentions inside other text.
    const size_t at = notice.find("\n\n" + std::string(library.Name));
    // Stops here when the name is missing, since substr at npos would throw.
    ASSERT_NE(at, std::string::npos);
    // Starting at + 2 steps over the blank line just found. The licence is looked for inside this
    // one paragraph, as several libraries share a licence and a search of the whole notice could
    // match a neighbour's. If no blank line follows, end is npos and substr stops at the end of
    // the text.
    const size_t end = notice.find("\n\n", at + 2);
    EXPECT_NE(notice.substr(at, end - at).find(library.Licence), std::string::npos);
  }
}

TEST(About, LinkedLibrariesReportTheirVersions) {
  for (const TLibraryNotice& library : ConsoleLibraries()) {
    if (library.Name == "QScintilla") continue;  // not linked into this build yet
    EXPECT_FALSE(library.Version.empty()) << library.Name;
    EXPECT_NE(library.Version.find('.'), std::string::npos) << library.Name << " " << library.Version;
  }
}

TEST(About, HelpTopicsIsTheRenderedPageBesideTheProgramOrNothing) {
  TestSupport::TempDir dir("pw-help");
  const std::filesystem::path program(dir / "build");
  std::filesystem::create_directories(program);
  EXPECT_EQ(HelpTopicsFile(program.string()), "") << "no page: nothing to open";
  std::filesystem::create_directories(program / "doc");
  // The temporary stream closes at the end of the statement, so the page is written before the
  // lookup. The folder has to be made first, as ofstream creates no directories.
  std::ofstream(program / "doc" / "index.html") << "<html></html>";
  EXPECT_EQ(HelpTopicsFile(program.string()), (program / "doc" / "index.html").string());
}

}  // namespace
}  // namespace GUI
