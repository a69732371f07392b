// The About window shows the product, its version, its pages and every legal notice.

#include "gui/About.h"

#include <gtest/gtest.h>

#include "common/Types.h"
#include "console/About.h"

namespace {

// Builds the window without showing it and compares its labels and legal memo with the values the
// product code supplies, so a new version or notice needs no edit here.
TEST(AboutWindow, ShowsVersionLogoAndTheLegalNotices) {
  GUI::TfmAbout about;
  EXPECT_EQ(about.windowTitle(), "About Pacewell");
  EXPECT_EQ(about.lbProductName->text(), "Tervane Pacewell");
  EXPECT_TRUE(about.lbProductName->font().bold());
  // Only the start is compared; whatever follows the line break is left open. Eight-byte pointers
  // expect "64-bit".
  EXPECT_TRUE(about.lbVerInfo->text().startsWith(
      QString::fromStdString("Version " + Common::GetFileVersionString() + (sizeof(void*) == 8 ? " 64-bit\n" : " 32-bit\n"))));
  EXPECT_EQ(about.mmLegal->toPlainText().toStdString(), GUI::LegalNotice());
  EXPECT_TRUE(about.mmLegal->isReadOnly());
  EXPECT_TRUE(about.lbWebSite->text().contains(GUI::WebSiteAddress));
  EXPECT_TRUE(about.lbContact->text().contains(GUI::SupportAddress));
  EXPECT_FALSE(about.imLogo->pixmap().isNull()) << "the logo is compiled in";
  EXPECT_EQ(about.btnOK->text(), "&OK");
}

}  // namespace
