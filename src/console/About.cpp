/*
 * Produces the texts of the About window and finds the help start page. Two static tables hold the
 * library notices, and LegalNotice runs both through AddLibraries to append them to the licence
 * text. Versions come partly from the loaded libraries and partly from their headers.
 */
#include "console/About.h"

#include <openssl/crypto.h>
#include <sqlite3.h>
#include <unicode/uvernum.h>
#include <zlib.h>

#include <filesystem>

#include <QtGlobal>
#include <boost/version.hpp>
#include <pugixml.hpp>

#include "general/SysUtils.h"

namespace GUI {

// Set when the console is built (PW_WEBSITE_URL, PW_SUPPORT_URL); empty when the builder set none,
// and then the About window offers no link.
#ifndef PW_WEBSITE_URL
#define PW_WEBSITE_URL ""
#endif
#ifndef PW_SUPPORT_URL
#define PW_SUPPORT_URL ""
#endif
const char* const WebSiteAddress = PW_WEBSITE_URL;
const char* const SupportAddress = PW_SUPPORT_URL;

namespace {

std::string BoostVersion() {
  std::string text = BOOST_LIB_VERSION;
  // The macro separates its numbers with underscores, the notice uses dots.
  for (char& c : text)
    if (c == '_') c = '.';
  return text;
}

std::string PugixmlVersion() {
  // 1130 is 1.13; 1141 would be 1.14.1.
  const int major = PUGIXML_VERSION / 1000, minor = PUGIXML_VERSION / 10 % 100, patch = PUGIXML_VERSION % 10;
  // For 1141, dividing by 10 gives 114, whose remainder by 100 is minor 14; the last digit 1 is
  // the patch. A patch of 0 is left out.
  return patch == 0 ? General::Format("%d.%d", major, minor) : General::Format("%d.%d.%d", major, minor, patch);
}

const char* const LGPL3 = "GNU Lesser General Public License, version 3 (LGPL-3.0-only)";
const char* const GPL3 = "GNU General Public License, version 3 (GPL-3.0-only)";
const char* const QtHolder = "The Qt Company Ltd. and other contributors";

}  // namespace

// Built on the first call and kept, so the reference stays valid for the whole run. Boost, pugixml
// and ICU report the version compiled against, while zlib, OpenSSL and SQLite, like Qt, report the
// one loaded. An empty version or holder makes AddLibraries leave that part out.
const std::vector<TLibraryNotice>& ConsoleLibraries() {
  // The Qt modules are one release; the version is the one loaded at run time.
  static const std::vector<TLibraryNotice> libraries = {
      {"Qt (Core, Gui, Widgets)", qVersion(), LGPL3, QtHolder},
      {"Qt Charts", qVersion(), GPL3, QtHolder},
      {"Qt Svg", qVersion(), LGPL3, QtHolder},
      {"QScintilla", "", GPL3, "Riverbank Computing Limited"},
      {"Boost (Asio, Beast)", BoostVersion(), "Boost Software License 1.0 (BSL-1.0)",
       "the Boost authors (Christopher M. Kohlhoff, Vinnie Falco and others)"},
      {"pugixml", PugixmlVersion(), "MIT License (MIT)", "Arseny Kapoulkine"},
      {"zlib", zlibVersion(), "zlib License (Zlib)", "Jean-loup Gailly and Mark Adler"},
      {"OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING), "Apache License 2.0 (Apache-2.0)",
       "The OpenSSL Project Authors"},
      {"SQLite", sqlite3_libversion(), "public domain (its authors claim no copyright)", ""},
      {"ICU (International Components for Unicode)", U_ICU_VERSION,
       "Unicode License Agreement for Data Files and Software (Unicode-DFS-2016)", "Unicode, Inc. and others"},
  };
  return libraries;
}

const std::vector<TLibraryNotice>& EngineOnlyLibraries() {
  static const std::vector<TLibraryNotice> libraries = {
      {"nDPI", "", "GNU Lesser General Public License, version 3 or later (LGPL-3.0-or-later)", "ntop.org"},
      {"libsystemd", "", "GNU Lesser General Public License, version 2.1 or later (LGPL-2.1-or-later)",
       "the systemd authors"},
      {"Mustache (kainjow)", "", "Boost Software License 1.0 (BSL-1.0)", "Kevin Wojniak"},
  };
  return libraries;
}

std::string AboutVersionText(const std::string& version) {
  const char* const wordSize = sizeof(void*) == 8 ? "64-bit" : "32-bit";
  return "Version " + version + " " + wordSize + "\nCopyright \xC2\xA9 Tervane. Free software under the GNU GPL.";
}

namespace {

// Each entry begins with its own blank line, so the text may end without one and further
// paragraphs can follow. An entry without a holder, such as SQLite, goes straight from its name
// line to the licence.
void AddLibraries(std::string& text, const std::vector<TLibraryNotice>& libraries) {
  for (const TLibraryNotice& library : libraries) {
    text += "\n\n" + library.Name;
    if (!library.Version.empty()) text += " " + library.Version;
    text += "\n";
    if (!library.Holder.empty()) text += "Copyright \xC2\xA9 " + library.Holder + ". ";
    text += "Licence: " + library.Licence + ".";
  }
}

}  // namespace

std::string LegalNotice() {
  std::string text =
      "Tervane Pacewell is free software: you can redistribute it and/or modify it under the terms of the "
      "GNU General Public License as published by the Free Software Foundation, either version 3 of the "
      "License, or (at your option) any later version (GPL-3.0-or-later).\n\n"
      "Tervane Pacewell is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY; without "
      "even the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. See the GNU General "
      "Public License for more details. You should have received a copy of the GNU General Public License "
      "along with this program. If not, see <https://www.gnu.org/licenses/>.\n\n"
      "The console is built on these libraries, each under its own licence:";
  AddLibraries(text, ConsoleLibraries());
  text += "\n\nThe engine (pwengine) uses several of the libraries above, and also:";
  AddLibraries(text, EngineOnlyLibraries());
  return text;
}

#ifndef PW_HELP_FROM_BIN
// Relative to the program's directory; an absolute path set here would replace that directory when
// the two are joined.
#define PW_HELP_FROM_BIN "../share/doc/Pacewell"
#endif

std::string HelpTopicsFile(const std::string& programDir) {
  namespace fs = std::filesystem;
  const fs::path dir(programDir);
  // The order is the preference: the installed documentation wins over a doc folder beside the
  // program.
  for (const fs::path& candidate : {dir / PW_HELP_FROM_BIN / "index.html", dir / "doc" / "index.html"}) {
    std::error_code ec;
    // The error code keeps a missing or unreadable candidate from throwing, so the next one is
    // tried. Normalising removes the "..": from /usr/bin the first candidate becomes
    // /usr/share/doc/Pacewell/index.html.
    if (fs::is_regular_file(candidate, ec)) return candidate.lexically_normal().string();
  }
  // An empty result means that neither place holds the start page.
  return {};
}

}  // namespace GUI
