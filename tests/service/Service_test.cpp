// Installing and removing the service against a unit folder of the test's own and a fake systemctl
// on PATH that records its calls and keeps the service's state in a file.
#include "service/Service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

using Core::TServiceSwitch;

TEST(ServiceSwitchTest, IsFoundAfterADashOrSlashInAnyCaseAsAWholeWord) {
  struct Case {
    std::vector<std::string> Arguments;
    TServiceSwitch Expected;
  };
  const Case cases[] = {
      {{"pwengine"}, TServiceSwitch::ssNone},
      {{"pwengine", "-sinstall"}, TServiceSwitch::ssInstall},
      {{"pwengine", "/sinstall"}, TServiceSwitch::ssInstall},
      {{"pwengine", "-SInstall"}, TServiceSwitch::ssInstall},
      {{"pwengine", "/SUNINSTALL"}, TServiceSwitch::ssUninstall},
      {{"pwengine", "-suninstall"}, TServiceSwitch::ssUninstall},
      {{"pwengine", "--data-dir", "/tmp/x", "/suninstall"}, TServiceSwitch::ssUninstall},
      // Both: installing wins, as the program tests it first.
      {{"pwengine", "-suninstall", "-sinstall"}, TServiceSwitch::ssInstall},
      // Not the switch: no prefix, a longer word, a double dash, the prefix alone.
      {{"pwengine", "sinstall"}, TServiceSwitch::ssNone},
      {{"pwengine", "-sinstallx"}, TServiceSwitch::ssNone},
      {{"pwengine", "-suninstalled"}, TServiceSwitch::ssNone},
      {{"pwengine", "--sinstall"}, TServiceSwitch::ssNone},
      {{"pwengine", "-"}, TServiceSwitch::ssNone},
      {{"pwengine", "\\sinstall"}, TServiceSwitch::ssNone},
      // The program's own name is no switch.
      {{"-sinstall"}, TServiceSwitch::ssNone},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.Arguments) line += a + " ";
    EXPECT_EQ(Core::FindServiceSwitch(c.Arguments), c.Expected) << line;
  }
}

// A systemctl that appends each call to calls.log; "is-active" answers by the file "active";
// start and stop create and remove it; a call named in the file "fail" exits 1; "hang" makes
// every call sleep.
class ServiceInstallTest : public testing::Test {
protected:
  ServiceInstallTest() : Dir("pw-service") {
    std::filesystem::create_directory(Bin());
    std::filesystem::create_directory(Units());
    const std::string script = Bin() + "/systemctl";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "d=\"" << Dir.Path() << "\"\n"
           "echo \"$*\" >> \"$d/calls.log\"\n"
           "[ -f \"$d/hang\" ] && exec sleep 30\n"
           "[ -f \"$d/fail\" ] && grep -qx \"$1\" \"$d/fail\" && exit 1\n"
           "case \"$1\" in\n"
           "  is-active) [ -f \"$d/active\" ] ;;\n"
           "  start) touch \"$d/active\" ;;\n"
           "  stop) rm -f \"$d/active\" ;;\n"
           "esac\n";
    out.close();
    chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    FOldPath = path != nullptr ? path : "";
    setenv("PATH", (Bin() + ":" + FOldPath).c_str(), 1);
    Options.UnitDir = Units();
    Options.ProgramPath = "/usr/sbin/pwengine";
  }
  ~ServiceInstallTest() override { setenv("PATH", FOldPath.c_str(), 1); }

  std::string Bin() const { return Dir.Path() + "/bin"; }
  std::string Units() const { return Dir.Path() + "/units"; }
  std::string Unit() const { return Units() + "/PWService.service"; }
  void Touch(const std::string& name, const std::string& text = "") { std::ofstream(Dir.Path() + "/" + name) << text; }
  bool Active() const { return std::filesystem::exists(Dir.Path() + "/active"); }
  std::vector<std::string> Calls() const {
    std::ifstream in(Dir.Path() + "/calls.log");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  TestSupport::TempDir Dir;
  Core::TServiceInstallOptions Options;
  std::string FOldPath;
};

TEST_F(ServiceInstallTest, InstallWritesTheUnitEnablesAndStartsIt) {
  EXPECT_EQ(Core::InstallServiceSilently(Options), "");
  std::ifstream in(Unit());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), Core::ServiceUnitText("/usr/sbin/pwengine"));
  for (const char* line : {"Type=notify", "Restart=on-failure", "ExecStart=/usr/sbin/pwengine",
                           "Description=Tervane Pacewell Service", "After=network-online.target", "PrivateTmp=yes"})
    EXPECT_NE(text.str().find(std::string(line) + "\n"), std::string::npos) << line;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable PWService.service", "start PWService.service",
                                               "is-active --quiet PWService.service"}));
  EXPECT_TRUE(Active());
}

TEST_F(ServiceInstallTest, InstallLeavesAnInstalledServiceAlone) {
  Touch("units/PWService.service", "mine");
  EXPECT_EQ(Core::InstallServiceSilently(Options), "");
  EXPECT_TRUE(Calls().empty());
  std::ifstream in(Unit());
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "mine");
}

TEST_F(ServiceInstallTest, AServiceThatDoesNotStartIsReported) {
  Touch("fail", "start\n");
  EXPECT_EQ(Core::InstallServiceSilently(Options), "systemctl start PWService.service failed with exit code 1");
  // Installed and enabled, as the service manager would keep it.
  EXPECT_TRUE(std::filesystem::exists(Unit()));
}

TEST_F(ServiceInstallTest, ASystemctlThatHangsIsGivenUpAfterTheWait) {
  Options.WaitSeconds = 1;
  Touch("hang");
  EXPECT_EQ(Core::InstallServiceSilently(Options), "systemctl daemon-reload: no answer within 1 s");
}

TEST_F(ServiceInstallTest, UninstallStopsARunningServiceFirst) {
  ASSERT_EQ(Core::InstallServiceSilently(Options), "");
  std::filesystem::remove(Dir.Path() + "/calls.log");
  EXPECT_EQ(Core::UninstallServiceSilently(Options), "");
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_FALSE(Active());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-active --quiet PWService.service", "stop PWService.service",
                                               "disable PWService.service", "daemon-reload"}));
}

TEST_F(ServiceInstallTest, UninstallOfAStoppedServiceOnlyRemovesIt) {
  Touch("units/PWService.service");
  EXPECT_EQ(Core::UninstallServiceSilently(Options), "");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-active --quiet PWService.service", "disable PWService.service",
                                               "daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(Unit()));
}

TEST_F(ServiceInstallTest, UninstallWithoutTheServiceDoesNothing) {
  EXPECT_EQ(Core::UninstallServiceSilently(Options), "");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ServiceInstallTest, AMissingSystemctlIsReported) {
  Options.Systemctl = Dir.Path() + "/no-such-systemctl";
  EXPECT_NE(Core::InstallServiceSilently(Options).find("systemctl daemon-reload: "), std::string::npos);
}

}  // namespace
