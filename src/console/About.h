#pragma once
// The texts of the About window: the version lines, the program's licence and the notices of the
// libraries the console is built on (with the versions it runs with where a library reports one).

#include <string>
#include <vector>

namespace GUI {

// One library the program uses: its name, the version in use (empty when it reports none), its
// licence and who holds its copyright.
struct TLibraryNotice {
  std::string Name;
  std::string Version;
  std::string Licence;
  std::string Holder;
};

// The libraries pwconsole links, in the order the notice lists them.
const std::vector<TLibraryNotice>& ConsoleLibraries();
// The libraries only the engine (pwengine) links.
const std::vector<TLibraryNotice>& EngineOnlyLibraries();

// "Version 1.2.3 64-bit", a line break, then the maker's line.
std::string AboutVersionText(const std::string& version);
// The program's licence notice, then one paragraph per library.
std::string LegalNotice();

// The help document "Help Topics" opens: the one installed with the program whose executable is in
// programDir, else the one generated in the build folder; empty when there is none.
std::string HelpTopicsFile(const std::string& programDir);

extern const char* const WebSiteAddress;
extern const char* const SupportAddress;

}  // namespace GUI
