// The Login dialog: OK checks the host, shows the one problem it finds and keeps the dialog open
// with the host field focused; a good host closes it.

#include "gui/Connect.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "support/RecordingSink.h"

namespace {

struct HostCase {
  const char* Text;
  bool Accepted;
};

class LoginHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(LoginHost, OkChecksTheHost) {
  TestSupport::RecordingSink sink;
  GUI::TfmConnect dialog;
  dialog.show();
  QApplication::setActiveWindow(&dialog);
  dialog.cmbHostName->setEditText(QString::fromUtf8(GetParam().Text));
  dialog.lePassword->setFocus();
  dialog.accept();
  if (GetParam().Accepted) {
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(sink.Messages.empty());
  } else {
    EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(sink.Messages.size(), 1u);
    EXPECT_EQ(sink.Messages[0].Kind, GUI::TMessageKind::mkError);
    EXPECT_EQ(sink.Messages[0].Text, "Incorrect input: Not a valid host name or IP address.");
    EXPECT_EQ(sink.Messages[0].Title, "Tervane Pacewell");
    EXPECT_TRUE(dialog.cmbHostName->hasFocus());
    // The text stays as the user typed it.
    EXPECT_EQ(dialog.cmbHostName->currentText(), QString::fromUtf8(GetParam().Text));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LoginHost,
                         ::testing::Values(HostCase{"localhost", true}, HostCase{"engine.example.net", true},
                                           HostCase{"192.0.2.7:8701", true}, HostCase{"[2001:db8::7]:9000", true},
                                           HostCase{"2001:db8::7", true}, HostCase{"gateway:0", false},
                                           HostCase{"my gateway", false}, HostCase{"", false},
                                           HostCase{"-gateway", false}));

}  // namespace
