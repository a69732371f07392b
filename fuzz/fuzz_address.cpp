// The address text parsers on arbitrary bytes: none may crash, and every address they accept
// must survive a trip through its written form.

#include "general/IPUtil.h"
#include "general/SysUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace General;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    const TIPAddr addr = TIPAddr::Create(text);
    if (!(TIPAddr::Create(addr.ToString()) == addr)) std::abort();
  } catch (const EConvertError&) {
    // text with neither ':' nor '.'
  }

  TIn6_addr v6;
  if (TryStrToIPv6(text, v6)) {
    TIn6_addr back;
    if (!TryStrToIPv6(IPv6ToStr(v6), back) || !(back == v6)) std::abort();
  } else if (!(v6 == TIn6_addr{})) {
    std::abort();
  }

  const uint32_t v4 = StrToIPv4(text);
  if (StrToIPv4(IPv4ToStr(v4)) != v4) std::abort();

  THWAddr mac;
  if (TryStrToHWAddr(text, mac)) {
    if (!(StrToHWAddr(mac.ToString()) == mac) || !(StrToHWAddr(HWAddrToStr(mac, ':')) == mac)) std::abort();
  } else if (!(mac == THWAddr{})) {
    std::abort();
  }
  return 0;
}
