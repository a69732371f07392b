// The batch rule wizard, every page filled as a user would: rules for the desks of an office
// range to reach a server, shaped to 1 MB/s at night; a MAC list on its own page; a refused step
// and the question of the end button.

#include <memory>

#include "gallery/Gallery.h"
#include "gui/BatchWizard.h"

namespace {

using Gallery::Save;

void SetIPv4(GUI::TIPv4Edit& edit, const char* text) {
  edit.SetEditAddr(General::TIPAddr::Create(std::string_view(text)));
}

uint32_t IDOfName(const GUI::TItemNames& names, const std::string& name) {
  for (const GUI::TItemName& item : names)
    if (item.Name == name) return item.ID;
  return names.empty() ? 0 : names.front().ID;
}

void WizardShots(Gallery::TContext& context) {
  GUI::TCtrl& ctrl = context.Ctrl;
  for (auto [id, name] : {std::pair{11u, "eth0 (LAN)"}, std::pair{12u, "eth1 (DMZ)"}}) {
    if (ctrl.Adapters().IDIndex().GetItem(id) != nullptr) continue;
    auto adapter = std::make_unique<GUI::TGUIAdapterItem>();
    adapter->SetID(id);
    adapter->SetName(name);
    ctrl.Adapters().Add(std::move(adapter));
  }
  {
    GUI::TfmBatchWizard w(ctrl, &context.Window);
    w.edBaseRuleName->setText("Desk");
    w.rgDirection->SetItemIndex(0);
    w.fmRate->SetValues({true, GUI::TRateUnit::ruBytes, "1000000:250000", 0});
    Save(w, "70-batch-wizard-1-base");
    w.dwMain->Next();
    w.fmProtocol->SetProtocol(Common::TRuleProtocol::rpIPv4TCP);
    w.fmInterface->SetAdapterID(11);
    Save(w, "71-batch-wizard-2-protocol");
    w.dwMain->Next();
    SetIPv4(*w.edRangeFrom, "192.168.1.20");
    SetIPv4(*w.edRangeTo, "192.168.1.59");
    Save(w, "72-batch-wizard-3-range");
    w.dwMain->Next();
    Save(w, "73-batch-wizard-4-preview");
    w.dwMain->Next();
    GUI::TAddrValues server;
    server.Kind = GUI::TAddrKind::akIPv4;
    server.Value = "192.168.1.2";
    w.fmBaseAddr->SetValues(server);
    w.fmBasePort->SetValues({GUI::TPortKind::pkSpecific, false, "445, 139"});
    Save(w, "74-batch-wizard-5-other-side");
    w.dwMain->Next();
    w.fmSchedule->SetChecked(true);
    w.fmSchedule->SetObjectID(IDOfName(ctrl.Schedules().GetItemNames(), "Nights and weekends"));
    Save(w, "75-batch-wizard-6-schedule");
    w.dwMain->Next();
    Save(w, "76-batch-wizard-7-rules");
    context.Sink.NextName = "77-batch-wizard-finish-question";
    w.dwMain->EndButton->click();
  }
  {
    // A list of MAC addresses as destinations, one line of it no address.
    GUI::TfmBatchWizard w(ctrl, &context.Window);
    w.edBaseRuleName->setText("Phone");
    w.dwMain->Next();
    w.fmProtocol->SetProtocol(Common::TRuleProtocol::rpIPv6Based);
    w.dwMain->Next();
    w.mmSubstValue->setPlainText(
        "00:1A:2B:3C:4D:01\n00-1a-2b-3c-4d-02\nreception phone (ask Kim)\n001A2B3C4D03\n00:1A:2B:3C:4D:04");
    w.rgSubstSide->SetItemIndex(1);
    Save(w, "78-batch-wizard-3-mac-list");
    w.dwMain->Next();
    Save(w, "79-batch-wizard-4-mac-preview");
    w.dwMain->Next();
    w.dwMain->Next();
    w.dwMain->Next();
    Save(w, "80-batch-wizard-7-mac-rules");
  }
  {
    // A range one address too long: refused where it is.
    GUI::TfmBatchWizard w(ctrl, &context.Window);
    w.edBaseRuleName->setText("Lab");
    w.dwMain->Next();
    w.dwMain->Next();
    SetIPv4(*w.edRangeFrom, "10.0.0.0");
    SetIPv4(*w.edRangeTo, "10.0.4.0");
    context.Sink.NextName = "81-batch-wizard-too-many-message";
    w.dwMain->Next();
    Save(w, "82-batch-wizard-too-many");
  }
}

const Gallery::TRegister Register("70-batch-wizard", WizardShots);

}  // namespace
