#include "engine/DPI.h"

#include <ndpi/ndpi_api.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/DPIGroups.h"
#include "common/Types.h"
#include "core/Timer.h"

namespace Core {

namespace {

// ---- detection modules ----

// Creating and freeing modules must not run in parallel.
std::mutex& ModuleLifeLock() {
  static std::mutex lock;
  return lock;
}

struct TModuleDeleter {
  void operator()(ndpi_detection_module_struct* module) const {
    std::lock_guard<std::mutex> guard(ModuleLifeLock());
    ndpi_exit_detection_module(module);
  }
};

using TModulePtr = std::unique_ptr<ndpi_detection_module_struct, TModuleDeleter>;

TModulePtr CreateModule() {
  std::lock_guard<std::mutex> guard(ModuleLifeLock());
  ndpi_detection_module_struct* module = ndpi_init_detection_module(ndpi_no_prefs);
  if (module == nullptr) return nullptr;
  NDPI_PROTOCOL_BITMASK all;
  NDPI_BITMASK_SET_ALL(all);
  ndpi_set_protocol_detection_bitmask2(module, &all);
  ndpi_finalize_initialization(module);
  return TModulePtr(module);
}

// ---- protocol translation ----

// Names compared without letter case, blanks, dashes and underscores: the library writes
// "FTP_CONTROL" and "IP_in_IP" where the category tables say "FTP-Control" and "IP-in-IP".
std::string NormalName(std::string_view name) {
  std::string result;
  for (char c : name)
    if (c != ' ' && c != '-' && c != '_') result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// Protocols the library has renamed since the category tables were drawn up: its name, ours.
constexpr std::pair<std::string_view, std::string_view> RenamedProtocols[] = {
    {"TLS", "SSL"},
    {"Jabber", "Unencrypted-Jabber"},
    {"Skype_Teams", "Skype"},
    {"Microsoft365", "Office365"},
    {"GoogleHangoutDuo", "GoogleHangout"},
    {"WhatsAppCall", "WhatsAppVoice"},
    // The library tells GTP's user plane, control plane and charging protocol apart; the tables
    // know them as one.
    {"GTP_U", "GTP"},
    {"GTP_C", "GTP"},
    {"GTP_PRIME", "GTP"},
};

// Placeholders for numbers nobody uses ("Free", "Free-49", "FREE_64") name no protocol.
bool IsPlaceholder(const std::string& normal) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  return normal.starts_with("free") && std::all_of(normal.begin() + 4, normal.end(), digit);
}

// Index: the library's protocol ID; value: our protocol number.
std::vector<uint8_t> BuildTranslation(ndpi_detection_module_struct* module) {
  std::map<std::string, uint8_t> ours;
  for (uint32_t i = 0; i < Common::DPIProtocolNameCount; ++i) {
    const std::string normal = NormalName(Common::DPIProtocolNames[i]);
    if (!IsPlaceholder(normal)) ours.emplace(normal, static_cast<uint8_t>(i));  // the first of a doubled name
  }
  std::map<std::string, std::string> renamed;
  for (const auto& [library, own] : RenamedProtocols) renamed.emplace(NormalName(library), NormalName(own));

  std::vector<uint8_t> translation(ndpi_get_num_supported_protocols(module), 0);
  for (uint32_t id = 0; id < translation.size(); ++id) {
    const char* name = ndpi_get_proto_name(module, static_cast<uint16_t>(id));
    if (name == nullptr) continue;
    std::string normal = NormalName(name);
    if (IsPlaceholder(normal)) continue;
    if (auto it = renamed.find(normal); it != renamed.end()) normal = it->second;
    if (auto it = ours.find(normal); it != ours.end()) translation[id] = it->second;
  }
  return translation;
}

}  // namespace

// ---- TDPIInspection ----

class TDPIInspection {
public:
  TDPIInspection() {
    const size_t size = ndpi_detection_get_sizeof_ndpi_flow_struct();
    FState = static_cast<ndpi_flow_struct*>(ndpi_flow_malloc(size));
    if (FState == nullptr) throw std::bad_alloc();
    std::memset(FState, 0, size);
  }
  ~TDPIInspection() { ndpi_free_flow(FState); }
  TDPIInspection(const TDPIInspection&) = delete;
  TDPIInspection& operator=(const TDPIInspection&) = delete;

  uint8_t AppProtocol() const { return FAppProtocol.load(std::memory_order_acquire); }
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }

  // Under FLock:
  std::mutex FLock;
  ndpi_flow_struct* FState = nullptr;  // the library's zeroed flow block
  uint64_t FPackets = 0;               // frames given to the library
  // Written under FLock, read without it.
  std::atomic<uint8_t> FAppProtocol{0};
  std::atomic<bool> FFinished{false};
};

// ---- TDPIEngine ----

size_t TDPIEngine::FlowBytes() {
  // Up to twice the slots of the entries after the table doubled; the inspection shares its block
  // with the shared pointer's count.
  return (sizeof(TFlowKey) + sizeof(TDPIFlow) + 8) * 8 / 3 + sizeof(TDPIInspection) + 32 +
         ndpi_detection_get_sizeof_ndpi_flow_struct() + 16;
}

TDPIThreadModule::~TDPIThreadModule() { TModuleDeleter()(FModule); }

TDPIEngine::TDPIEngine(const TCoreTimer* Clock, uint32_t MaxFlows)
    : FClock(Clock),
      FStarted(std::chrono::steady_clock::now()),
      FFlows(std::min(InitialFlows, MaxFlows), MaxFlows) {
  TModulePtr module = CreateModule();
  if (!module) throw Common::EHardException("The packet inspection library could not be initialized");
  FTranslation = BuildTranslation(module.get());
  FSpareModule.reset(new TDPIThreadModule(module.release()));
  for (auto& word : FEnabled) word.store(~uint64_t{0}, std::memory_order_relaxed);
  for (uint32_t p = 0; p < FCategories.size(); ++p) FCategories[p] = Common::DPIProtocolMask(p);
}

TDPIEngine::~TDPIEngine() {
  TLockGuard<TLockable> guard(FFlowLock);
  FFlows.Clear();
}

std::unique_ptr<TDPIThreadModule> TDPIEngine::CreateThreadModule() {
  {
    std::lock_guard<std::mutex> guard(FSpareLock);
    if (FSpareModule) return std::move(FSpareModule);
  }
  TModulePtr module = CreateModule();
  if (!module) throw Common::EHardException("The packet inspection library could not be initialized");
  return std::unique_ptr<TDPIThreadModule>(new TDPIThreadModule(module.release()));
}

uint32_t TDPIEngine::Tick() const { return FClock != nullptr ? FClock->Tick() : 0; }

uint64_t TDPIEngine::ElapsedMs() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStarted).count());
}

TDPIFlow* TDPIEngine::FindFlow(const TParsedFrame& Frame) noexcept {
  const uint32_t now = Tick();
  const TFlowKey key = FlowOf(Frame, TFlowForm::ffEitherWay);
  bool created;
  TDPIFlow* flow = FFlows.Insert(key, created);
  if (flow == nullptr) {
    if (FOnFull) FOnFull();
    return nullptr;
  }
  // A flow idle for its time-out is gone, as if purged: the frame starts it over.
  if (!created && flow->Use.IsExpired(now, FlowTimeOut)) {
    *flow = TDPIFlow{};
    created = true;
  }
  if (created) {
    try {
      flow->Inspection = std::make_shared<TDPIInspection>();
    } catch (const std::bad_alloc&) {
      FFlows.Erase(key);
      FNoMemory.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    flow->Use.Start(now);
  }
  flow->Use.Touch(now);
  return flow;
}

void TDPIEngine::InspectFlow(TDPIThreadModule& Module, TDPIInspection& Inspection, const uint8_t* IPPacket,
                             uint16_t IPLength) noexcept {
  std::lock_guard<std::mutex> guard(Inspection.FLock);
  if (Inspection.Finished()) return;

  ndpi_detection_module_struct* module = Module.FModule;
  ndpi_protocol result;
  bool finished = false;
  if (Inspection.FPackets < MaxInspectedFrames) {
    result = ndpi_detection_process_packet(module, Inspection.FState, IPPacket, IPLength, ElapsedMs());
  } else {
    uint8_t guessed = 0;
    result = ndpi_detection_giveup(module, Inspection.FState, 0, &guessed);
    finished = true;
  }
  ++Inspection.FPackets;
  if (result.app_protocol != NDPI_PROTOCOL_UNKNOWN || result.master_protocol != NDPI_PROTOCOL_UNKNOWN) {
    // Named by the library, even when our tables do not know the name: nothing more to learn. An
    // application the tables lack (TLS.TikTok) counts as the protocol that carries it, as it did
    // before the library told such applications apart.
    Inspection.FAppProtocol.store(TranslateProtocols(result.master_protocol, result.app_protocol),
                                  std::memory_order_release);
    finished = true;
  }
  if (finished) Inspection.FFinished.store(true, std::memory_order_release);
}

TDPIEngine::TDPIVerdict TDPIEngine::Inspect(TDPIThreadModule& Module, const TParsedFrame& Frame,
                                            const Platform::INTERMEDIATE_BUFFER& Buffer) noexcept {
  if ((Frame.DPIState & DPIStateKnown) != 0) return {Frame.DPIProtocol, (Frame.DPIState & DPIStateFinal) != 0};
  const TDPIVerdict verdict = InspectFrame(Module, Frame, Buffer);
  Frame.DPIProtocol = verdict.AppProtocol;
  Frame.DPIState = static_cast<uint8_t>(DPIStateKnown | (verdict.Final ? DPIStateFinal : 0));
  return verdict;
}

TDPIEngine::TDPIVerdict TDPIEngine::InspectFrame(TDPIThreadModule& Module, const TParsedFrame& Frame,
                                                 const Platform::INTERMEDIATE_BUFFER& Buffer) noexcept {
  if ((Frame.Flags & PF_TRANSPORT) == 0) return {};
  const uint32_t length = std::min<uint32_t>(Buffer.Length, Platform::MaxFrameSize);
  const bool tagged = length >= 14 && Buffer.Buffer[12] == 0x81 && Buffer.Buffer[13] == 0x00;
  const uint32_t linkHeader = tagged ? 18 : 14;
  const uint32_t ipLength = length > linkHeader ? length - linkHeader : 0;
  const bool inspected = Frame.PayloadOffset < ipLength;

  std::shared_ptr<TDPIInspection> inspection;
  {
    TLockGuard<TLockable> guard(FFlowLock);
    if (!inspected) {
      // Not inspected, but whether the flow has its answer still tells if later frames may differ.
      TDPIFlow* flow = FFlows.Find(FlowOf(Frame, TFlowForm::ffEitherWay));
      if (flow != nullptr && !flow->Use.IsExpired(Tick(), FlowTimeOut)) return {0, RefreshAnswer(*flow)};
      return {0, false};
    }
    TDPIFlow* flow = FindFlow(Frame);
    // No room for the flow: undecided, so that no answer drawn from this frame is kept.
    if (flow == nullptr) return {0, false};
    if (RefreshAnswer(*flow)) return {flow->AppProtocol, true};
    inspection = flow->Inspection;
  }
  InspectFlow(Module, *inspection, Buffer.Buffer + linkHeader, static_cast<uint16_t>(ipLength));
  return {inspection->AppProtocol(), inspection->Finished()};
}

bool TDPIEngine::RefreshAnswer(TDPIFlow& Flow) noexcept {
  if (!Flow.Finished && Flow.Inspection->Finished()) {
    Flow.AppProtocol = Flow.Inspection->AppProtocol();
    Flow.Finished = true;
  }
  return Flow.Finished;
}

bool TDPIEngine::MatchProtocol(uint8_t AppProtocol, uint32_t GroupMask) const noexcept {
  return AppProtocol != 0 && (FCategories[AppProtocol] & GroupMask) != 0 && IsEnabled(AppProtocol);
}

bool TDPIEngine::Match(TDPIThreadModule& Module, const TParsedFrame& Frame,
                       const Platform::INTERMEDIATE_BUFFER& Buffer, uint32_t GroupMask, bool* Final) noexcept {
  const TDPIVerdict verdict = Inspect(Module, Frame, Buffer);
  if (Final != nullptr) *Final = verdict.Final;
  return MatchProtocol(verdict.AppProtocol, GroupMask);
}

void TDPIEngine::SetEnabledProtocols(const TProtocolSet& Protocols) {
  bool changed = false;
  for (size_t word = 0; word < FEnabled.size(); ++word) {
    uint64_t bits = 0;
    for (size_t bit = 0; bit < 64; ++bit)
      if (Protocols.test(word * 64 + bit)) bits |= uint64_t{1} << bit;
    changed |= FEnabled[word].exchange(bits, std::memory_order_relaxed) != bits;
  }
  // After the new set is in place: whoever reads the new count also sees the new set.
  if (changed) FEnabledGeneration.fetch_add(1, std::memory_order_release);
}

TDPIEngine::TProtocolSet TDPIEngine::EnabledProtocols() const {
  TProtocolSet result;
  for (size_t p = 0; p < result.size(); ++p)
    if (IsEnabled(static_cast<uint8_t>(p))) result.set(p);
  return result;
}

void TDPIEngine::Purge() {
  const uint32_t now = Tick();
  TLockGuard<TLockable> guard(FFlowLock);
  FFlows.EraseIf([now](const TFlowKey&, const TDPIFlow& flow) { return flow.Use.IsExpired(now, FlowTimeOut); });
}

int32_t TDPIEngine::FlowCount() {
  TLockGuard<TLockable> guard(FFlowLock);
  return static_cast<int32_t>(FFlows.Count());
}

}  // namespace Core
