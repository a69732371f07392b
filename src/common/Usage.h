#pragma once
// Rows of the usage reports: bytes of one day, of all streams of a rule or of one stream.

#include <cstdint>

#include "common/Remoting.h"

namespace Common {

class TCommonUsageBytes : public TRemotable {
public:
  void Describe(TPropertyVisitor& v) override;

  uint64_t RecvBytes() const { return FRecvBytes; }
  void SetRecvBytes(uint64_t value) { FRecvBytes = value; }
  uint64_t SendBytes() const { return FSendBytes; }
  void SetSendBytes(uint64_t value) { FSendBytes = value; }
  uint64_t GetTotalBytes() const { return FRecvBytes + FSendBytes; }

protected:
  uint64_t FRecvBytes = 0;
  uint64_t FSendBytes = 0;
};

class TCommonStreamUsageBytes : public TCommonUsageBytes {
public:
  void Describe(TPropertyVisitor& v) override;

  uint32_t StreamID() const { return FStreamID; }
  void SetStreamID(uint32_t value) { FStreamID = value; }

protected:
  uint32_t FStreamID = 0;
};

// Usage of one day, summed over streams.
class TCommonUsageGroupedItem : public TCommonUsageBytes {
public:
  void Describe(TPropertyVisitor& v) override;

  TDate Day() const { return FDay; }
  void SetDay(TDate value) { FDay = value; }

protected:
  TDate FDay = 0;
};

// Usage of one stream on one day.
class TCommonUsageUngroupedItem : public TCommonStreamUsageBytes {
public:
  void Describe(TPropertyVisitor& v) override;

  TDate Day() const { return FDay; }
  void SetDay(TDate value) { FDay = value; }

protected:
  TDate FDay = 0;
};

}  // namespace Common
