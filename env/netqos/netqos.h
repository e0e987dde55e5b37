// Network quality-of-service classes: the type-of-service byte of a packet
// (DSCP in its upper six bits) with its eleven named classes, their names,
// their traffic-class schema values, use as a framework flag value, and the
// class of the packets a connection's peer sends (ReceivedQOS).
#pragma once

#include <sys/socket.h>

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "env/connfd/connfd.h"
#include "net/base/qos.pb.h"
#include "platform/result.h"

namespace zb::netqos {

class Class {
 public:
  constexpr Class() = default;
  constexpr explicit Class(uint8_t v) : v_(v) {}
  constexpr uint8_t value() const { return v_; }

  // The class's name, or "UNKNOWN QOS <hex>" for a value without one.
  std::string String() const;
  // The schema value of the class; BE0 for a value without a name.
  ::net_base::qos::TrafficClass TrafficClass() const;

  // Flag-value operations: Set parses a name and keeps the old value on error.
  Class Get() const { return *this; }
  platform::Error Set(std::string_view name);

  constexpr bool operator==(const Class&) const = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr Class BE1{0x00};
inline constexpr Class BE0{0x10};
inline constexpr Class LLQ{0x14};
inline constexpr Class AF1{0x20};
inline constexpr Class LLQ1{0x34};
inline constexpr Class AF2{0x40};
inline constexpr Class LLQ2{0x54};
inline constexpr Class AF3{0x60};
inline constexpr Class AF4{0x80};
inline constexpr Class NC0{0xD0};
inline constexpr Class NC1{0xE0};

// Exactly one of the eleven names; else "netqos: unknown class <quoted>".
platform::Result<Class> ParseClass(std::string_view name);

// A framework flag value over a Class variable (which must outlive it).
class ClassValue : public flag::Value {
 public:
  explicit ClassValue(Class* c) : c_(c) {}
  std::any Get() const override { return c_->Get(); }
  platform::Error Set(std::string_view text) override { return c_->Set(text); }
  std::string String() const override { return c_->String(); }

 private:
  Class* c_;
};

// The class of the packets the peer of `conn` sends, from the kernel's
// received type-of-service byte; BE1 (0) when it cannot be read.
Class ReceivedQOS(const connfd::Conn* conn);

// The workstation host-name suffix under which the read-back warnings are
// never printed.
inline constexpr std::string_view kWorkstationDomainSuffix = ".ws.zunderby.com";

void Init();

namespace internal {

// getsockopt returning 0 or the errno value.
using GetSockOpt = std::function<int(int fd, int level, int name, void* value, socklen_t* len)>;
using WarnFunc = std::function<void(std::string_view text)>;

// The socket options read.
inline constexpr int kTcpZTOS = 1729;           // level IPPROTO_TCP
inline constexpr int kRecvdIPTOS = 0x1600BD76;  // level IPPROTO_IPV6 or IPPROTO_IP

// b & 0xF4 when both 0x10 and 0x04 are set (the LLQ family), else b & 0xF0.
Class ZtosToClass(uint8_t b);
// The raw received byte, or 0.
uint8_t ReceivedZTOS(const connfd::Conn* conn, const GetSockOpt& getsockopt);

// Replaces where the warnings go (nullptr: the framework log).
void SetWarnFunc(WarnFunc warn);
// The once-per-process latches; Reset clears both, MarkForHost sets both
// when `host` is a workstation.
void ResetGuards();
void MarkGuardsForHost(std::string_view host);

}  // namespace internal
}  // namespace zb::netqos
