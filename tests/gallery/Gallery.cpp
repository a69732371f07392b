// The gallery: every console window built so far in its interesting states, against a real engine
// with seeded data, saved as PNG pictures to look at (scripts/gallery runs it under Xvfb). Not part
// of the product.
//
//   pwgallery OUTPUT-FOLDER

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QDir>
#include <QLabel>
#include <QSettings>
#include <QTimer>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/Adapter.h"
#include "common/DPIGroups.h"
#include "common/Group.h"
#include "common/Mapping.h"
#include "common/Notification.h"
#include "common/Schedule.h"
#include "common/Rule.h"
#include "common/Types.h"
#include "console/Ctrl.h"
#include "console/RuleCommands.h"
#include "general/SysUtils.h"
#include "gui/About.h"
#include "gui/BaseObjAdd.h"
#include "gui/Chart.h"
#include "gui/Connect.h"
#include "gui/RuleTree.h"
#include "gui/Guard.h"
#include "gui/Main.h"
#include "gui/RuleAdd.h"
#include "gui/IPEdit.h"
#include "gui/ObjEditors.h"
#include "gui/GroupEditors.h"
#include "gui/ObjManager.h"
#include "gui/Types.h"
#include "gui/WaitDialog.h"
#include "support/EngineProcess.h"
#include "support/TempDir.h"
#include "gallery/Gallery.h"

namespace {

using Common::TXMLCommand;

// Set once by main before Run starts; Save puts every picture in it.
QString OutDir;

// The picture sets by name. The map lives inside the function because TRegister objects in other
// files are built before main, in no fixed order between files, and the first of them must find it
// ready. Being a std::map, it also gives the sets in name order.
std::map<std::string, Gallery::TShots>& Registry() {
  static std::map<std::string, Gallery::TShots> registry;
  return registry;
}

using Gallery::PictureSink;
using Gallery::Save;
using Gallery::Settle;

// An editor on the common base with the two address edits, to look at them.
class TfmAddressDemo : public GUI::TfmBaseObjAdd {
public:
  explicit TfmAddressDemo(QWidget* parent) : TfmBaseObjAdd(QStringLiteral("Group"), parent) {
    auto* v4 = new GUI::TIPv4Edit(tsGeneral);
    v4->SetEditAddr(General::TIPAddr::Create("192.168.10.1"));
    auto* v6 = new GUI::TIPv6Edit(tsGeneral);
    // Given as plain text rather than as a parsed address, since no address object could hold nine
    // groups.
    v6->setText("2001:db8::1:2:3:4:5:6:7");  // nine groups: shown as no address
    GeneralBody()->addWidget(new QLabel(QStringLiteral("Gateway (IPv4)"), tsGeneral));
    GeneralBody()->addWidget(v4);
    GeneralBody()->addWidget(new QLabel(QStringLiteral("Gateway (IPv6)"), tsGeneral));
    GeneralBody()->addWidget(v6);
  }
};

// Fills the fresh engine with a group, a quota and five rules. The group and the quota go first
// because rules refer to them by ID 1: "Web browsing" takes its source from group 1 and "Guests"
// its limit from quota 1. AddTraffic and the usage pictures find rules by the names given here, so
// renaming one empties its pictures.
void Seed(TestSupport::EngineProcess& engine) {
  using Common::TRuleAddrType;
  Common::TCommonGroupItem group;
  group.SetName("Office");
  auto entry = std::make_unique<Common::TGroupAddrItem>();
  entry->SetAddrType(TRuleAddrType::atRangeIPv4);
  entry->SetAsString("192.168.1.0,192.168.1.127");
  entry->SetComment("Office LAN");
  group.Items().Add(std::move(entry));
  engine.AddItem(TXMLCommand::XmlAddGroup, group);
  GUI::TGUIQuotaItem quota;
  quota.SetName("Guests 2 GB a day");
  quota.Threshold().SetIn(2048);
  quota.Threshold().SetOut(2048);
  quota.SetPeriod(Common::TQuotaPeriod::qpPerDay);
  engine.AddItem(TXMLCommand::XmlAddQuota, quota);

  // Sets the common values first and calls setup last, so a rule can override them: "Guests" moves
  // to adapter 0 and "Backups at night" switches itself off.
  auto add = [&](const char* name, const std::function<void(GUI::TGUIRuleItem&)>& setup) {
    GUI::TGUIRuleItem rule;
    rule.SetName(name);
    rule.SetEnabled(true);
    rule.SetAdapterID(11);
    setup(rule);
    engine.AddItem(TXMLCommand::XmlAddRule, rule);
  };
  add("Web browsing", [](GUI::TGUIRuleItem& r) {
    r.SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
    r.SrcAddr().SetAddrType(TRuleAddrType::atGroup);
    r.SrcAddr().SetAsString("1");
    r.DstPort().SetPortType(Common::TRulePortType::ptSpecific);
    r.DstPort().SetAsString("80,443");
    r.SetTracking(Common::TRuleTracking::rtSrcIPAddr);
    r.RateValue().SetIn(250000);
    r.RateValue().SetOut(125000);
  });
  add("Mail out", [](GUI::TGUIRuleItem& r) {
    r.SetDirection(Common::TRuleDirection::rdOut);
    r.SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
    r.DstPort().SetPortType(Common::TRulePortType::ptSpecific);
    r.DstPort().SetAsString("25,587");
    r.RateValue().SetIn(62500);
    r.RateValue().SetOut(62500);
  });
  add("Guests", [](GUI::TGUIRuleItem& r) {
    r.SetAdapterID(0);
    r.SetRateType(Common::TRuleRateType::rtQuota);
    r.SetQuotaID(1);
    r.SrcAddr().SetAddrType(TRuleAddrType::atRangeIPv4);
    r.SrcAddr().SetAsString("192.168.50.10,192.168.50.200");
    r.SetTracking(Common::TRuleTracking::rtSrcIPAddr);
  });
  add("Backups at night", [](GUI::TGUIRuleItem& r) {
    r.SetEnabled(false);
    r.SetDirection(Common::TRuleDirection::rdIn);
    r.RateValue().SetIn(1250000);
    r.RateValue().SetOut(1250000);
  });
  add("Blocked peer-to-peer", [](GUI::TGUIRuleItem& r) {
    r.RateValue().SetIn(Common::TRuleRateValue::Blocked);
    r.RateValue().SetOut(Common::TRuleRateValue::Blocked);
  });
}

// The object managers with a few objects of each kind, and their editors.
void Managers(TestSupport::EngineProcess& engine, GUI::TCtrl& ctrl) {
  GUI::TGUIScheduleItem nights;
  nights.SetName("Nights and weekends");
  // Days 6 and 7 are active around the clock. On days 1 to 5 the hours 0 to 6 and 22 to 23 are
  // active, nine a day, which makes 5 * 9 + 2 * 24 = 93 active hours in the week.
  for (int day = 1; day <= 7; ++day)
    for (int hour = 0; hour < 24; ++hour)
      nights.SetHourActive(day, hour, day >= 6 || hour < 7 || hour >= 22);
  engine.AddItem(TXMLCommand::XmlAddSchedule, nights);
  GUI::TGUIMappingItem proxy;
  proxy.SetName("Transparent proxy");
  proxy.SetLocalPort(3128);
  engine.AddItem(TXMLCommand::XmlAddMapping, proxy);
  GUI::TGUIMappingItem welcome;
  welcome.SetName("Welcome page");
  welcome.SetMappingType(Common::TMappingType::mtRedirectURL);
  welcome.SetRedirectURL("http://portal.example.net/welcome");
  engine.AddItem(TXMLCommand::XmlAddMapping, welcome);
  GUI::TGUINotificationItem exceeded;
  exceeded.SetName("Quota exceeded mail");
  exceeded.SetNotificationType(Common::TNotificationType::ntQuotaExceeded);
  exceeded.SetSubject("Your quota is used up");
  exceeded.SetBodyText("Dear User,\r\n\r\nYour quota is used up.");
  engine.AddItem(TXMLCommand::XmlAddNotification, exceeded);
  GUI::TGUIWebFileItem logo;
  logo.SetName("logo.png");
  {
    // A real picture, so the web-file editor previews it.
    QImage picture(120, 60, QImage::Format_RGB32);
    picture.fill(QColor(0x2e, 0x86, 0xc1));
    QPainter painter(&picture);
    painter.setPen(Qt::white);
    painter.drawText(picture.rect(), Qt::AlignCenter, QStringLiteral("Pacewell"));
    // Painting must be finished before the picture is encoded below.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The buffer writes into bytes, which must outlive it and holds the whole PNG once save
    // returns.
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    logo.SetBytes(Common::TBytes(bytes.begin(), bytes.end()));
  }
  engine.AddItem(TXMLCommand::XmlAddWebFile, logo);
  {
    using Common::TRuleAddrType;
    GUI::TGUIGroupItem servers;
    servers.SetName("Servers");
    auto add = [&servers](TRuleAddrType type, const char* value, const char* comment) {
      auto entry = std::make_unique<Common::TGroupAddrItem>();
      entry->SetAddrType(type);
      entry->SetAsString(value);
      entry->SetComment(comment);
      servers.Items().Add(std::move(entry));
    };
    add(TRuleAddrType::atSingleIPv4, "192.168.1.2", "File server");
    add(TRuleAddrType::atSingleHW, "00112233AABB", "Printer");
    add(TRuleAddrType::atRangeIPv6, "2001:db8::,2001:db8::ffff", "Lab subnet");
    // A group inside a group: ID 1 is the "Office" group from Seed.
    add(TRuleAddrType::atGroup, "1", "");
    add(TRuleAddrType::atDomainName, "mail.example.org", "Mail relay");
    engine.AddItem(TXMLCommand::XmlAddGroup, servers);
  }
  // Brings the objects just sent to the engine into the controller's lists, which the managers
  // show and the editors below index directly. Without it, indexing an entry such as
  // Schedules()[0] would have nothing to refer to.
  ctrl.FetchAll();
  // The engine here has no adapters: the bridge editor gets some to choose from.
  for (auto [id, name] : {std::pair{11u, "eth0 (LAN)"}, std::pair{12u, "eth1 (DMZ)"}, std::pair{13u, "wlan0"}}) {
    auto adapter = std::make_unique<GUI::TGUIAdapterItem>();
    adapter->SetID(id);
    adapter->SetName(name);
    adapter->SetMedium(id == 13 ? 9 : 0);
    ctrl.Adapters().Add(std::move(adapter));
  }

  struct TShot {
    const char* Name;
    std::unique_ptr<GUI::TfmBaseObjManager> Manager;
  };
  // All six managers are built here, before the first is shown, and live until the function
  // returns. The loop therefore hides each one after its picture, so that they don't pile up on
  // the screen.
  TShot shots[] = {{"20-quota-manager", GUI::NewQuotasManager(ctrl)},
                   {"21-schedule-manager", GUI::NewSchedulesManager(ctrl)},
                   {"22-bridge-manager", GUI::NewBridgesManager(ctrl)},
                   {"23-mapping-manager", GUI::NewMappingsManager(ctrl)},
                   {"24-notification-manager", GUI::NewNotificationsManager(ctrl)},
                   {"25-webfile-manager", GUI::NewWebFilesManager(ctrl)}};
  for (auto& shot : shots) {
    shot.Manager->show();
    // Pending events run before the row is selected, so the selection is made in a window that is
    // already laid out.
    Settle();
    shot.Manager->SelectRow(0);
    Save(*shot.Manager, shot.Name);
    shot.Manager->hide();
  }
  {
    GUI::TfmQuotasAdd quota;
    quota.SetCtrl(ctrl);
    quota.LoadFromItem(*ctrl.Quotas()[0]);
    Save(quota, "26-quota-editor");
    quota.leHours->setValue(6);
    quota.pcDefault->setCurrentWidget(quota.tsAdvanced);
    Save(quota, "27-quota-editor-advanced");
  }
  {
    GUI::TfmQuotaBoostAdd boost;
    boost.leThreshold->setText("500");
    boost.leComment->setText("Conference week");
    Save(boost, "28-quota-boost");
  }
  {
    GUI::TfmSchedulesAdd schedule;
    schedule.LoadFromItem(*ctrl.Schedules()[0]);
    Save(schedule, "29-schedule-editor");
  }
  {
    GUI::TfmBridgesAdd bridge;
    bridge.SetCtrl(ctrl);
    // Needs a bridge in the list: Run adds "LAN to DMZ" to the engine before it calls this
    // function. Its adapters 11 and 12 are the first two added above.
    bridge.LoadFromItem(*ctrl.Bridges()[0]);
    Save(bridge, "30-bridge-editor");
  }
  {
    GUI::TfmMappingsAdd mapping;
    // The second mapping added above, which redirects to an address, rather than the proxy with
    // its port.
    mapping.LoadFromItem(*ctrl.Mappings()[1]);
    Save(mapping, "31-mapping-editor");
  }
  {
    GUI::TfmNotificationsAdd notification;
    notification.LoadFromItem(*ctrl.Notifications()[0]);
    notification.InsertDefaultText();
    Save(notification, "32-notification-editor");
  }
  {
    GUI::TfmWebFilesAdd webFile;
    webFile.LoadFromItem(*ctrl.WebFiles()[0]);
    Save(webFile, "33-webfile-editor");
  }
  {
    auto manager = GUI::NewGroupsManager(ctrl);
    manager->show();
    Settle();
    // Row 1 is meant to be "Servers", added after the "Office" group. Its five entries give the
    // editor one of each kind used above.
    manager->SelectRow(1);
    Save(*manager, "34-group-manager");
    manager->hide();
    GUI::TfmGroupsAdd group;
    group.SetCtrl(ctrl);
    group.LoadFromItem(manager->Model().Item(1));
    group.SelectRows({1});
    Save(group, "35-group-editor");
    GUI::TfmGroupsAddEntry entry;
    entry.SetGroups(ctrl.Groups().GetItemNames());
    // Entry 2 is the IPv6 range "Lab subnet", after the single IPv4 address and the hardware
    // address.
    entry.LoadFrom(*group.Entries()[2]);
    Save(entry, "36-group-entry");
    GUI::TfmGroupsAddImport import;
    import.SetSource(1);
    Save(import, "37-group-import");
  }
}

// What the engine reports once traffic has flowed (an engine without adapters counts none): streams
// with counters, rate samples and quota usage under the tracking rules.
void AddTraffic(GUI::TCtrl& ctrl) {
  // Shared by all calls of the lambda, so stream IDs run on across rules: the first stream gets
  // 101. The ID also goes into the sample pattern, which makes each curve start at a different
  // point.
  uint32_t id = 100;
  auto stream = [&](GUI::TGUIRuleItem& rule, const char* address, uint64_t recv, uint64_t send, uint32_t quota) {
    auto item = std::make_unique<GUI::TGUIRuleStreamItem>(General::TIPAddr::Create(address));
    item->SetID(++id);
    item->SetRecvBytes(recv);
    item->SetSendBytes(send);
    item->SetQuotaUsage(quota);
    item->SetLastActive(General::Today());
    for (size_t i = 0; i < 30; ++i) {
      item->RecvSamples().Samples()[i] = static_cast<int64_t>((recv / 4000) * (1 + (i * 7 + id) % 9));
      item->SendSamples().Samples()[i] = static_cast<int64_t>((send / 4000) * (1 + (i * 5 + id) % 6));
    }
    rule.Streams().Add(std::move(item));
  };
  for (const auto& rule : ctrl.Rules()) {
    if (rule->Name() == "Web browsing") {
      stream(*rule, "192.168.1.10", 1'830'442'113, 92'441'908, 0);
      stream(*rule, "192.168.1.23", 412'009'771, 30'118'004, 0);
      stream(*rule, "192.168.1.77", 8'220'114, 1'002'331, 0);
    } else if (rule->Name() == "Guests") {
      stream(*rule, "192.168.50.14", 1'702'993'001, 120'440'119, 84);
      stream(*rule, "192.168.50.31", 240'551'009, 22'010'556, 12);
      stream(*rule, "192.168.50.102", 2'301'118'776, 190'001'223, 117);
    }
  }
}

// The rule editor on each of its tabs, a failed check, and each of its small dialogs.
void RuleEditorShots(GUI::TCtrl& ctrl, QWidget& owner, PictureSink& sink) {
  // The editor gets a copy, so what is changed for the pictures doesn't reach the controller's
  // rule. With no rules at all it shows the defaults of a new one.
  const std::unique_ptr<GUI::TGUIRuleItem> rule =
      ctrl.Rules().Count() > 0 ? GUI::TRuleCommands::CopyOf(*ctrl.Rules()[0]) : GUI::TRuleCommands::NewRuleDefaults(0);
  {
    GUI::TfmRuleAdd editor(ctrl, &owner);
    editor.LoadFromItem(*rule);
    // One name for each tab, in tab order. The loop runs to the editor's own tab count, so a new
    // tab needs a name here too. The first tab gives "16-rule-editor-1-general".
    const char* names[] = {"general", "source", "destination", "advanced", "penalties", "user-info"};
    for (int i = 0; i < editor.pcDefault->count(); ++i) {
      editor.pcDefault->setCurrentIndex(i);
      Save(editor, QStringLiteral("16-rule-editor-%1-%2").arg(i + 1).arg(names[i]));
    }
    // The penalties tab has inner pages. The loop pictured the one it opened with as number 5, and
    // the second page follows as 5b.
    editor.pcDefault->setCurrentIndex(editor.pcDefault->indexOf(editor.tsPenalties));
    editor.pcPenalties->setCurrentIndex(1);
    Save(editor, "16-rule-editor-5b-penalties-transfers");
    // Tracking a single source address: refused, the tracking list focused on its tab.
    editor.pcDefault->setCurrentIndex(0);
    GUI::TAddrValues single;
    single.Kind = GUI::TAddrKind::akIPv4;
    single.Value = "192.168.1.20";
    editor.fmSrcAddr->SetValues(single);
    editor.cmbTracking->setCurrentIndex(1);
    // Must be set before accept, since the message is pictured inside that call and takes its name
    // from here. The editor itself is saved afterwards, to show where the focus went.
    sink.NextName = "16-rule-editor-refused-message";
    editor.accept();
    Save(editor, "16-rule-editor-refused");
  }
  GUI::TfmRuleAddAdvanced advanced({}, &owner);
  GUI::TGUIRuleItem demo;
  demo.SetFloodPenalty(true);
  demo.HWAddrMatch().SetKind(Common::TRuleHWAddrMatchKind::mkEnabled);
  demo.HWAddrMatch().SetValue(General::StrToHWAddr("00:1A:2B:3C:4D:5E"));
  // Two group masks joined, so that more than one protocol group shows as chosen.
  demo.SetDPIMask(Common::DPIGroupList()[0].mask | Common::DPIGroupList()[4].mask);
  advanced.LoadFrom(demo);
  Save(advanced, "17-rule-advanced");
  GUI::TfmRuleValidity validity(&owner);
  validity.SetValidityType(Common::TRuleValidityType::vtBefore);
  // The fraction is the time of day: 18.5 / 24 of a day is half past six in the evening.
  validity.SetValidityDate(46082 + 18.5 / 24);
  Save(validity, "18-rule-dates-before");
  validity.SetValidityType(Common::TRuleValidityType::vtMonthly);
  validity.SetValidityDate(31);
  Save(validity, "18-rule-dates-monthly");
  GUI::TfmRuleMappingPorts ports(&owner);
  Common::TRulePort port;
  port.SetPortType(Common::TRulePortType::ptSpecific);
  port.SetAsString("8080,8443");
  ports.fmTargetPort->SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
  ports.fmTargetPort->LoadFrom(port);
  Save(ports, "19-rule-mapping-ports");
  GUI::TfmHWLookup lookup(&owner);
  Save(lookup, "20-mac-lookup");
}

// Takes one main window through a whole session: first start, login, refused login, warnings, then
// the managers, editors and registered sets. The steps build on each other, because passwords,
// settings and the bridge stay in the engine once set. The temporary folder is declared first so
// that it is destroyed last, after everything that keeps files in it.
int Run() {
  TestSupport::TempDir dir("pw-gallery");
  // Set before the engine and the console objects exist, so that whatever reads the variable
  // already finds the temporary folder.
  qputenv("PACEWELL_CONSOLE_KEY_DIR", QByteArray::fromStdString(dir / "keys"));
  QSettings settings(QString::fromStdString(dir / "state.ini"), QSettings::IniFormat);
  PictureSink sink;
  // From here on messages become pictures, and nothing waits for a click. The sink is a local
  // object known only by its address, so it is taken out again before this function returns.
  GUI::TDialogMessage::SetSink(&sink);
  TestSupport::EngineProcess engine;
  Seed(engine);
  const QString host = QString::fromStdString(engine.Host());

  GUI::TCtrl ctrl;
  {
    GUI::TfmGUIMain window(ctrl, settings);
    window.resize(1100, 480);
    Save(window, "01-main-first-start");

    GUI::TfmConnect login(&window);
    login.cmbHostName->addItems({host, "localhost", "gateway.example.net"});
    login.cbAutoConnect->setChecked(true);
    login.lePassword->setText("secret");
    Save(login, "02-login");
    // A host name with a space and port 0, to be refused by the check in accept. The message is
    // pictured within that call, so its name is set first.
    login.cmbHostName->setEditText("my gateway:0");
    sink.NextName = "03-login-bad-host";
    login.accept();
    login.hide();

    window.ConnectTo(host, "");
    Save(window, "04-main-connected");
    // Needs the rules fetched by the connection above. The streams are added behind the tree
    // model's back, so the model is refreshed before the tree is expanded and a row selected.
    AddTraffic(ctrl);
    window.RuleModel()->Refresh();
    window.RuleTree()->expandAll();
    window.RuleTree()->selectionModel()->select(window.RuleTree()->model()->index(2, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    window.UpdateCounts();
    // Wider for this one picture only; the usual width comes back right after it.
    window.resize(1260, 480);
    Save(window, "04b-main-with-traffic");
    window.resize(1100, 480);

    // From here on the password given decides the kind of access, so the later full connections
    // use "full-secret".
    engine.SetPasswords("full-secret", "limited-secret", 0);
    window.ConnectTo(host, "limited-secret");
    Save(window, "05-main-limited");

    sink.NextName = "06-login-failed";
    // The guard keeps the failed login from leaving Run as an exception, which main would turn
    // into exit code 1. It comes out as a message instead, pictured under the name set above.
    GUI::RunGuarded([&] { window.ConnectTo(host, "wrong"); });
    Save(window, "07-main-after-failed-login");

    // Pretends to be an old console for a single connection. The real version is put back right
    // afterwards, or every later connection would warn as well.
    window.ConsoleVersion = "0.0.1";
    sink.NextName = "08-version-warning";
    window.ConnectTo(host, "full-secret");
    window.ConsoleVersion = Common::GetFileVersionString();

    // The filter setting and the bridge together bring up the two warnings on the next connection.
    // The bridge also stays in the engine for the bridge manager and editor.
    engine.ChangeSettings([](Common::TCommonSettings& settings) { settings.SetFilterUsed(true); });
    engine.AddBridge("LAN to DMZ", 11, 12);
    // The second warning comes right after the first.
    struct TNext : GUI::IMessageSink {
      PictureSink& Inner;
      int Count = 0;
      explicit TNext(PictureSink& inner) : Inner(inner) {}
      bool Show(GUI::TMessageKind kind, const std::string& title, const std::string& text) override {
        Inner.NextName = ++Count == 1 ? "09-bridge-filter-warning" : "10-bridge-rule-warning";
        return Inner.Show(kind, title, text);
      }
    } next(sink);
    // In place for this one connection only, then the plain picture sink takes over again.
    GUI::TDialogMessage::SetSink(&next);
    window.ConnectTo(host, "full-secret");
    GUI::TDialogMessage::SetSink(&sink);

    GUI::TfmAbout about(&window);
    Save(about, "11-about");
    about.hide();

    window.show();
    QApplication::setActiveWindow(&window);
    {
      GUI::TWaitDialog wait;
      wait.SetText("Restoring the database...");
      Save(*wait.Form(), "12-wait");
    }

    GUI::TRateChart chart;
    chart.resize(520, 260);
    const int recv = chart.AddSeries("Rule Received", QColor(0x1f, 0x77, 0xb4));
    const int send = chart.AddSeries("Rule Sent", QColor(0xd6, 0x27, 0x28));
    chart.AddSeries("Stream Received", QColor(0x1f, 0x77, 0xb4), Qt::DotLine);
    std::array<uint64_t, 30> in{}, out{};
    for (size_t i = 0; i < in.size(); ++i) {
      // Received rates run from 40000 to 70000: i = 1 gives 40000 + 30000 * 7 / 10 = 61000, and i
      // = 3 gives the top value. Sent rates run from 9000 to 15000. Multiplying before dividing
      // keeps the steps from being rounded away in whole numbers.
      in[i] = 40000 + 30000 * ((i * 7) % 11) / 10;
      out[i] = 9000 + 6000 * ((i * 5) % 7) / 6;
    }
    chart.LoadSamples(recv, in);
    chart.LoadSamples(send, out);
    // Index 2 is "Stream Received", the third series added. It was given no samples, so it is
    // hidden.
    chart.SetSeriesVisible(2, false);
    chart.ScaleRateAxis(ctrl.Settings(), in, out);
    chart.SetTimeAxisTitle("Rate. Last 30 seconds.");
    Save(chart, "13-rate-chart");
    GUI::TRateChart idle;
    idle.resize(520, 260);
    idle.AddSeries("Rule Received", QColor(0x1f, 0x77, 0xb4));
    // A chart without any traffic, to see how the axis is scaled when every sample is zero.
    idle.LoadSamples(0, std::array<uint64_t, 30>{});
    idle.ScaleRateAxis(ctrl.Settings(), {}, {});
    Save(idle, "14-rate-chart-idle");

    TfmAddressDemo editor(&window);
    editor.leObjectName->setText("Branch office");
    Save(editor, "15-object-editor");
    editor.hide();

    // Comes after the bridge has been added, and fetches everything anew, so the rule editor that
    // follows works on current rules.
    Managers(engine, ctrl);
    RuleEditorShots(ctrl, window, sink);

    // The bridge warnings were pictured above; each set's fresh connection passes over them.
    struct TQuiet : GUI::IMessageSink {
      bool Show(GUI::TMessageKind, const std::string&, const std::string&) override { return true; }
    } quiet;
    // Sets run in name order, each after a fresh full connection. The quiet sink answers yes to
    // every message, but only while connecting: the picture sink is back before the set starts, so
    // the set's own messages are still pictured.
    for (const auto& [name, shots] : Registry()) {
      GUI::TDialogMessage::SetSink(&quiet);
      window.ConnectTo(host, "full-secret");
      GUI::TDialogMessage::SetSink(&sink);
      window.show();
      Gallery::TContext context{engine, ctrl, window, settings, sink};
      shots(context);
    }
  }
  // The sink is destroyed when this function returns, so its address must not stay registered.
  GUI::TDialogMessage::SetSink(nullptr);
  return 0;
}

}  // namespace

namespace Gallery {

// Handling one event can queue others, such as a layout that asks for a repaint, so one pass isn't
// enough. The fixed number of passes also means that a window which keeps posting events can't
// hold up the run.
void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Events must run between showing and grabbing, or the picture could miss the final layout. The
// widget is left visible, so callers hide what would get in the way later. A picture with the same
// name is overwritten, and a failed write is reported on stderr without stopping the run.
void Save(QWidget& widget, const QString& name) {
  widget.show();
  widget.raise();
  Settle();
  const QString path = OutDir + "/" + name + ".png";
  if (!widget.grab().save(path)) std::fprintf(stderr, "pwgallery: cannot write %s\n", qPrintable(path));
  std::printf("%s\n", qPrintable(path));
}

// The box is shown and grabbed but never executed, so no click is awaited. NextName holds for one
// message only; one that comes without a name is saved as "message". The caller always gets true.
bool PictureSink::Show(GUI::TMessageKind kind, const std::string& title, const std::string& text) {
  std::unique_ptr<QMessageBox> box(GUI::CreateMessageBox(kind, title, text));
  Save(*box, NextName.isEmpty() ? QStringLiteral("message") : NextName);
  NextName.clear();
  return true;
}

// Runs before main for static objects, when there is no QApplication yet, so it only stores the
// function pointer. A second set with the same name takes the place of the first.
TRegister::TRegister(const char* name, TShots shots) { Registry()[name] = shots; }

}  // namespace Gallery

int main(int argc, char** argv) {
  // Comes before the argument check because Qt removes the options it knows from argc and argv:
  // with "-platform offscreen FOLDER" only the folder is left to count.
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: pwgallery OUTPUT-FOLDER\n");
    return 2;
  }
  OutDir = QString::fromLocal8Bit(argv[1]);
  // Creates missing parent folders too, and an existing folder is fine.
  QDir().mkpath(OutDir);
  // An exception ends the run with exit code 1, but the pictures saved up to then stay in the
  // folder.
  try {
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pwgallery: %s\n", e.what());
    return 1;
  }
}
