// The quota, boost, schedule, bridge, mapping, notification and web-file editors offscreen: what
// they load, what their OK refuses (with the control it focuses) and what OK writes back.

#include "gui/ObjEditors.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>

#include "common/Adapter.h"
#include "common/Mapping.h"
#include "console/Ctrl.h"
#include "console/Types.h"
#include "support/RecordingSink.h"

namespace {

// Fixture for testing the editors without an engine: they get their lists from a bare controller
// that the test fills, and their complaints land in Sink. Tests set the controls, press OK through
// Ok() and compare the message, then read back what SaveToItem wrote.
class Editors : public ::testing::Test {
protected:
  // The one message the last OK showed, or empty when it closed the dialog.
  template <class D>
  std::string Ok(D& dialog) {
    Sink.Messages.clear();
    // A dialog keeps the result of an earlier OK. Without this reset, a refused second OK would
    // leave Accepted standing and be taken for success.
    dialog.setResult(QDialog::Rejected);
    dialog.accept();
    if (dialog.result() == QDialog::Accepted) return {};
    // A refusal without any message gets a text of its own, so it can't be mistaken for the empty
    // string that stands for success.
    return Sink.Messages.empty() ? "no message" : Sink.Messages.back().Text;
  }

  // Puts the adapter into the controller's cache, where the bridge editor finds it. The default
  // medium of 0 passes as Ethernet.
  void AddAdapter(uint32_t id, const std::string& name, uint32_t medium = 0) {
    auto adapter = std::make_unique<GUI::TGUIAdapterItem>();
    adapter->SetID(id);
    adapter->SetName(name);
    adapter->SetMedium(medium);
    Ctrl.Adapters().Add(std::move(adapter));
  }

  TestSupport::RecordingSink Sink;
  GUI::TCtrl Ctrl;
};

// ---- quota ----

TEST_F(Editors, QuotaLoadsTheManagersDefaultsAndFollowsThePeriod) {
  GUI::TfmQuotasAdd dialog;
  dialog.SetCtrl(Ctrl);
  GUI::TGUIQuotaItem quota;
  quota.ReducedRate().SetAsString("Blocked");
  quota.SetHours(1);
  quota.SetMinutes(5);
  quota.SetWeekBeginsOn(1);
  quota.SetMonthBeginsOn(1);
  dialog.LoadFromItem(quota);
  EXPECT_EQ(dialog.cmbReducedRate->itemText(0), "Suspended");
  EXPECT_EQ(dialog.cmbReducedRate->itemText(1), "Blocked");
  EXPECT_EQ(dialog.cmbInitialRate->itemText(0), "Unlimited");
  EXPECT_EQ(dialog.cmbReducedRate->currentText(), "Blocked");
  EXPECT_EQ(dialog.cmbPeriod->currentIndex(), 1);  // per hour
  // The period decides which fields can be used: the hours for index 1, the first day of the week
  // for index 3, and the others are off.
  EXPECT_TRUE(dialog.leHours->isEnabled());
  EXPECT_FALSE(dialog.leMinutes->isEnabled());
  dialog.cmbPeriod->setCurrentIndex(3);
  EXPECT_TRUE(dialog.cmbWeekBeginsOn->isEnabled());
  EXPECT_FALSE(dialog.leHours->isEnabled());

  // Hours set on the Advanced page show in the period's text when the General page comes back.
  dialog.pcDefault->setCurrentWidget(dialog.tsAdvanced);
  dialog.leHours->setValue(3);
  dialog.leMinutes->setValue(15);
  // Coming back to the General page rebuilds the period texts from the hours and minutes. Entries
  // 0 and 1 change their wording, but the chosen entry, 3, must stay chosen.
  dialog.pcDefault->setCurrentWidget(dialog.tsGeneral);
  EXPECT_EQ(dialog.cmbPeriod->itemText(1), "Within 3 hours");
  EXPECT_EQ(dialog.cmbPeriod->itemText(0), "Within 15 minutes");
  EXPECT_EQ(dialog.cmbPeriod->currentIndex(), 3);
}

// Goes through the checks one fault at a time: each step mends the former fault and brings in the
// next, so each message belongs to a single cause. The last OK passes and the item is compared
// with what was typed.
TEST_F(Editors, QuotaOkRefusesOnTheControlAtFaultAndWritesWhatWasTyped) {
  GUI::TfmQuotasAdd dialog;
  dialog.SetCtrl(Ctrl);
  GUI::TGUIQuotaItem quota;
  quota.SetID(7);
  quota.SetName("Daily");
  dialog.LoadFromItem(quota);
  dialog.show();
  dialog.leThreshold->setText("100");
  dialog.cmbReducedRate->setEditText("Blocked");
  dialog.cmbInitialRate->setEditText("250");
  EXPECT_EQ(Ok(dialog), "Incorrect input: Minimum rate limit is 300 bytes/s (2400 bits/s).");
  // The focus may lie on the combo box itself or on the line edit inside it, so both are accepted.
  EXPECT_TRUE(dialog.focusWidget() == dialog.cmbInitialRate || dialog.cmbInitialRate->isAncestorOf(dialog.focusWidget()));
  dialog.rbBits->setChecked(true);
  dialog.cmbInitialRate->setEditText("7");
  EXPECT_EQ(Ok(dialog), "Incorrect input: Minimum rate limit is 300 bytes/s (2400 bits/s).");
  // With bits chosen, 8000 bits/s is 1000 bytes/s, well above the minimum of 300, so the next
  // refusal comes from the volume of 0.
  dialog.cmbInitialRate->setEditText("8000");
  dialog.leThreshold->setText("0");
  EXPECT_EQ(Ok(dialog), "Incorrect input: Value(s) must be greater than zero.");
  // Two volumes, one for each direction, can't be compared with a single sum. They pass once
  // rbEither is chosen below.
  dialog.leThreshold->setText("100:50");
  dialog.rbSum->setChecked(true);
  EXPECT_EQ(Ok(dialog),
            "Incorrect input: Sum of incoming and outgoing volumes is not compatible with a dual quota condition.");
  EXPECT_EQ(dialog.pcDefault->currentWidget(), dialog.tsAdvanced) << "the fault's page is shown";
  dialog.rbEither->setChecked(true);
  dialog.cmbPeriod->setCurrentIndex(4);
  // The list counts from 0 and the days from 1, so entry 14 is stored as day 15.
  dialog.cmbMonthBeginsOn->setCurrentIndex(14);
  EXPECT_EQ(Ok(dialog), "");
  dialog.SaveToItem(quota);
  EXPECT_EQ(quota.ID(), 7u);
  EXPECT_EQ(quota.InitialRate().In(), 1000);  // 8000 bits/s
  EXPECT_TRUE(quota.ReducedRate().IsBlocked());
  EXPECT_EQ(quota.Threshold().GetAsString(), "100:50");
  EXPECT_EQ(quota.Period(), Common::TQuotaPeriod::qpPerMonth);
  EXPECT_EQ(quota.MonthBeginsOn(), 15);
}

TEST_F(Editors, BoostOfZeroIsRefused) {
  GUI::TfmQuotaBoostAdd dialog;
  EXPECT_EQ(dialog.windowTitle(), "Add Quota Boost");
  dialog.leThreshold->setText("0");
  EXPECT_EQ(Ok(dialog), "Incorrect input: Value(s) must be greater than zero.");
  dialog.leThreshold->setText("500:100");
  EXPECT_EQ(Ok(dialog), "");
  Common::TVolumeThreshold threshold;
  dialog.ReadThreshold(threshold);
  EXPECT_EQ(threshold.GetAsString(), "500:100");
}

// ---- schedule ----

TEST_F(Editors, ScheduleNeedsAnHourAndTheMouseDragsARun) {
  GUI::TfmSchedulesAdd dialog;
  GUI::TGUIScheduleItem schedule;
  schedule.SetName("Nights");
  dialog.LoadFromItem(schedule);
  dialog.show();
  // Mouse events need a window that is really on screen, so the test stops here if it does not
  // appear.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(Ok(dialog), "Please specify at least one selected hour as it is required.");

  GUI::TScheduleView* view = dialog.ScheduleView;
  // The cells have no usable rectangles until the layout is worked out, and the helper below aims
  // at their centres.
  view->UpdateLayout();
  auto centre = [&](int day, int hour) { return view->Grid().CellRect({day, hour}).center(); };
  // Drags from hour 22 to 23 on day 1 and then down to day 2. Just the cells the pointer passes
  // are selected, not the rectangle they span, which is why hour 22 of day 2 stays inactive below.
  QTest::mousePress(view, Qt::LeftButton, {}, centre(1, 22));
  QTest::mouseMove(view, centre(1, 23));
  QTest::mouseMove(view, centre(2, 23));
  QTest::mouseRelease(view, Qt::LeftButton, {}, centre(2, 23));
  EXPECT_TRUE(view->Grid().IsSelected({1, 22}));
  EXPECT_TRUE(view->Grid().IsSelected({1, 23}));
  EXPECT_TRUE(view->Grid().IsSelected({2, 23}));
  // A right click changes nothing.
  QTest::mousePress(view, Qt::RightButton, {}, centre(4, 4));
  EXPECT_FALSE(view->Grid().IsSelected({4, 4}));

  EXPECT_EQ(Ok(dialog), "");
  dialog.SaveToItem(schedule);
  EXPECT_TRUE(schedule.IsHourActive(1, 22));
  EXPECT_TRUE(schedule.IsHourActive(2, 23));
  EXPECT_FALSE(schedule.IsHourActive(2, 22));
}

// ---- bridge ----

TEST_F(Editors, BridgeChecksItsAdapters) {
  AddAdapter(1, "eth0");
  AddAdapter(2, "eth1");
  AddAdapter(3, "wlan0", 9);
  AddAdapter(4, "eth2");
  // Another bridge already holds adapter 4, which makes "eth2" the adapter that can't be chosen
  // again.
  auto other = std::make_unique<GUI::TGUIBridgeItem>();
  other->SetID(50);
  other->SetSrcAdapterID(4);
  other->SetDstAdapterID(5);
  Ctrl.Bridges().Add(std::move(other));

  GUI::TfmBridgesAdd dialog;
  dialog.SetCtrl(Ctrl);
  GUI::TGUIBridgeItem bridge;
  bridge.SetName("LAN");
  dialog.LoadFromItem(bridge);
  EXPECT_EQ(dialog.fmAdapterA->count(), 4) << "no \"All interfaces\" entry";
  EXPECT_EQ(Ok(dialog), "Please specify a Network Interface as it is required.");
  struct Case {
    int A, B;
    std::string Message;
  };
  // A and B are places in the lists, so 0 to 3 stand for the adapters 1 to 4. The rows try the
  // same adapter twice, an adapter of another medium, one used by the other bridge, and a valid
  // pair.
  const Case cases[] = {
      {0, 0, "Incorrect input: Different network interfaces must be chosen."},
      {0, 2, "Incorrect input: Both network interfaces must be Ethernet (802.3) adapters."},
      {3, 0, "Incorrect input: This adapter is being used in another bridge."},
      {0, 1, ""},
  };
  for (const Case& c : cases) {
    dialog.fmAdapterA->setCurrentIndex(c.A);
    dialog.fmAdapterB->setCurrentIndex(c.B);
    EXPECT_EQ(Ok(dialog), c.Message) << c.A << "," << c.B;
  }
  dialog.SaveToItem(bridge);
  EXPECT_EQ(bridge.SrcAdapterID(), 1u);
  EXPECT_EQ(bridge.DstAdapterID(), 2u);

  // The bridge itself does not count as another one.
  GUI::TfmBridgesAdd again;
  again.SetCtrl(Ctrl);
  GUI::TGUIBridgeItem stored;
  // This item has the ID of the bridge in the cache. Its adapter 4 is in use only by that same
  // bridge, so the check must leave out the entry with its own ID.
  stored.SetID(50);
  stored.SetName("Stored");
  stored.SetSrcAdapterID(4);
  stored.SetDstAdapterID(1);
  again.LoadFromItem(stored);
  EXPECT_EQ(Ok(again), "");
}

// ---- mapping ----

TEST_F(Editors, MappingPortsAndAddresses) {
  GUI::TfmMappingsAdd dialog;
  GUI::TGUIMappingItem mapping;
  mapping.SetName("Portal");
  mapping.SetRedirectURL("http://");
  dialog.LoadFromItem(mapping);
  ASSERT_TRUE(dialog.rbLocalPort->isChecked());
  // Covers a number above 65535, a negative one, text, nothing at all and a leading plus sign,
  // which is refused although the rest is a valid port.
  for (const char* bad : {"70000", "-1", "abc", "", "+80"}) {
    dialog.edLocalPort->setText(QString::fromLatin1(bad));
    EXPECT_EQ(Ok(dialog), "Incorrect input: Incorrect local port number.") << bad;
  }
  // Both ends of the range are allowed, 0 included.
  for (const char* good : {"0", "65535"}) {
    dialog.edLocalPort->setText(QString::fromLatin1(good));
    EXPECT_EQ(Ok(dialog), "") << good;
  }
  dialog.rbRedirectURL->setChecked(true);
  struct Case {
    const char* URL;
    std::string Message;
  };
  // The scheme is accepted in any letter case. Line breaks are refused because the address would
  // otherwise run on into a further header line.
  const Case cases[] = {
      {"HTTPS://example.org/", ""},
      {"http://example.org/welcome", ""},
      {"ftp://example.org/", "Incorrect input: Target URL must begin with http(s)://."},
      {"example.org", "Incorrect input: Target URL must begin with http(s)://."},
      {"http://example.org/\r\nSet-Cookie: x=1", "Incorrect input: Target URL must not contain line breaks."},
  };
  for (const Case& c : cases) {
    dialog.edRedirectURL->setText(QString::fromLatin1(c.URL));
    EXPECT_EQ(Ok(dialog), c.Message) << c.URL;
  }
  // The loop left a refused address in the field, so a valid one is put in before saving. The port
  // still holds 65535 from the earlier loop.
  dialog.edRedirectURL->setText(QStringLiteral("http://example.org/welcome"));
  dialog.SaveToItem(mapping);
  EXPECT_EQ(mapping.MappingType(), Common::TMappingType::mtRedirectURL);
  EXPECT_EQ(mapping.GetRedirectURL(), "http://example.org/welcome");
  EXPECT_EQ(mapping.LocalPort(), 65535) << "both values are stored whatever the type";
}

// ---- notification ----

TEST_F(Editors, NotificationDefaultTextAndRequiredFields) {
  GUI::TfmNotificationsAdd dialog;
  GUI::TGUINotificationItem notification;
  notification.SetName("Boost");
  dialog.LoadFromItem(notification);
  // The subject is checked before the message text, so with both empty just the subject is named.
  EXPECT_EQ(Ok(dialog), "Please specify Subject as it is required.");
  dialog.leSubject->setText(QStringLiteral("Your quota"));
  EXPECT_EQ(Ok(dialog), "Please specify Message Text as it is required.");
  dialog.cmbNotificationType->setCurrentIndex(3);
  dialog.InsertDefaultText();
  EXPECT_EQ(Ok(dialog), "");
  dialog.SaveToItem(notification);
  EXPECT_EQ(notification.NotificationType(), Common::TNotificationType::ntBoostAdded);
  EXPECT_EQ(notification.Subject(), "Your quota");
  // The text is stored with \r\n line ends, although Qt's text edits work with a bare \n, so the
  // stored form is compared in full.
  EXPECT_EQ(notification.BodyText(),
            "Dear User,\r\n\r\nThis is to inform you that {QUOTA_BOOST} has been added to your quota.\r\n\r\n--\r\n"
            "Best regards,\r\nYour Company Name");
  // The default text follows the chosen type and replaces what the field held before.
  dialog.cmbNotificationType->setCurrentIndex(0);
  dialog.InsertDefaultText();
  EXPECT_TRUE(dialog.mmBodyText->toPlainText().contains("{OLD_RATE} to {NEW_RATE}"));
  EXPECT_EQ(dialog.leSubject->text(), "Your quota") << "the subject is left alone";
}

// ---- web file ----

QByteArray PngBytes() {
  // Builds a small valid picture in memory, so the tests need no file beside them. The 6 by 4 size
  // is what the preview test expects after decoding.
  QImage image(6, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

TEST_F(Editors, WebFileDecodesOnceAndRefusesWhatCannotBeServed) {
  QTemporaryDir dir;
  const QString png = dir.filePath(QStringLiteral("logo.png"));
  {
    // The block closes the file, and so writes out its contents, before the dialog reads it.
    QFile file(png);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(PngBytes());
  }
  GUI::TfmWebFilesAdd dialog;
  GUI::TGUIWebFileItem webFile;
  dialog.LoadFromItem(webFile);
  dialog.leObjectName->setText(QStringLiteral("empty.txt"));
  // A name alone is not enough: without contents OK is refused.
  EXPECT_EQ(Ok(dialog), "Please specify a valid file as it is required.");

  dialog.ChooseFile(png);
  // Choosing a file replaces the name typed before, "empty.txt", with the file's own.
  EXPECT_EQ(dialog.leObjectName->text(), "logo.png");
  EXPECT_EQ(dialog.Picture().size(), QSize(6, 4));
  EXPECT_EQ(Ok(dialog), "");

  // A picture that does not decode previews as its name; painting never raises.
  QByteArray broken = PngBytes().left(12);
  // Twelve bytes hold the PNG signature of 8 and the length of the first block, so no picture can
  // be decoded from them.
  dialog.SetBuffer(broken);
  EXPECT_TRUE(dialog.Picture().isNull());
  dialog.resize(500, 400);
  // Grabbing the dialog runs its painting without a visible window, here with a null picture.
  EXPECT_FALSE(dialog.grab().isNull());

  // Besides separators, query signs and control characters, the name ".." is refused with the same
  // message, though it holds none of the characters listed.
  for (const char* bad : {"a/b.png", "page?x", "top#", "tab\tname", ".."}) {
    dialog.leObjectName->setText(QString::fromLatin1(bad));
    EXPECT_EQ(Ok(dialog), "Incorrect input: A file name must not contain \"/\", \"\\\", \"?\", \"#\" or control "
                          "characters.")
        << bad;
  }

  // Too large a file is refused when chosen and the buffer stays as it was.
  const QString big = dir.filePath(QStringLiteral("big.bin"));
  {
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Gives the file a size one byte over the limit without writing that much data.
    ASSERT_TRUE(file.resize(GUI::TfmWebFilesAdd::MaxFileSize + 1));
  }
  EXPECT_ANY_THROW(dialog.ChooseFile(big));
  EXPECT_EQ(dialog.Buffer(), broken);
  EXPECT_ANY_THROW(dialog.ChooseFile(dir.filePath(QStringLiteral("missing"))));
  EXPECT_EQ(dialog.Buffer(), broken);

  dialog.leObjectName->setText(QStringLiteral("logo.png"));
  dialog.SaveToItem(webFile);
  // The twelve undecodable bytes are stored unchanged: the failed preview and the two refused
  // files have no effect on the contents.
  EXPECT_EQ(webFile.Bytes().size(), static_cast<size_t>(broken.size()));
}

}  // namespace
