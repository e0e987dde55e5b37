/*
 * Fills a protocol-buffer record with the identity, build and addresses of the running process.
 * Init has to run first: it starts the packages the values come from and notes the start time. New
 * then joins two steps: CurrentInputs reads the environment, the build stamps and the machine, and
 * Build turns those values into the record. Build works from its argument alone, so fixed inputs
 * can be fed to it.
 */
#include "records/processinfo/processinfo.h"

#include <unistd.h>

#include "base/build/build.h"
#include "env/hivaneletlib/hivaneletlib.h"
#include "env/hostnameinit/hostnameinit.h"
#include "env/localip/localip.h"
#include "env/prodhostname/prodhostname.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/strconv.h"
#include "records/globalpid/globalpid.h"

namespace zb::processinfo {
namespace {

// Reads as the clock's epoch until Init stores the real time.
std::chrono::system_clock::time_point& StartTime() {
  static auto* t = new std::chrono::system_clock::time_point();
  return *t;
}

double UnixSeconds(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Nanoseconds since 1970 need more than the 53 bits a double holds exactly, so whole seconds and
  // the rest are converted apart: 1500000000 ns gives 1 + 0.5 = 1.5.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The framework is written in C++.
constexpr const char* kLanguage = "C++";

}  // namespace

std::chrono::system_clock::time_point ProcessStartTime() { return StartTime(); }

std::string NormalizedMachineHostname() {
  std::string host = hostnameinit::Hostname();
  auto base = prodhostname::NewProdHostname(host).Basename();
  return base.ok() ? *base : host;
}

Inputs CurrentInputs() {
  Inputs in;
  in.process_id = globalpid::Get();
  in.start_time = StartTime();
  in.args = platform::ProcessArgs();
  in.hostname = NormalizedMachineHostname();
  in.user = platform::Getenv("USER");
  in.euid = static_cast<uint32_t>(::geteuid());
  localip::IPList ips = localip::LocalIPs();
  in.ips.assign(ips->begin(), ips->end());
  in.task_handle = platform::Getenv("HIVANE_TASK_HANDLE");
  in.hivane_cell = platform::Getenv("HIVANE_CELL");
  in.dorrel_cell = platform::Getenv("LOCKSERVICE_LOCALITY");
  const build::Stamps& st = build::GetStamps();
  in.build_time =
      std::chrono::duration_cast<std::chrono::seconds>(build::Time().time_since_epoch()).count();
  in.changelist = st.changelist;
  in.label = st.label;
  in.depot_path = st.depot_path;
  in.target = st.target;
  in.builder = st.location;
  return in;
}

std::pair<ProcessInfo, std::vector<std::string>> Build(const Inputs& in) {
  ProcessInfo pi;
  std::vector<std::string> problems;
  pi.set_process_id(in.process_id);
  pi.set_process_start_time(UnixSeconds(in.start_time));
  // A process without arguments has no name to give.
  pi.set_executable_name(in.args.empty() ? std::string() : in.args[0]);
  pi.set_hostname(in.hostname);
  pi.set_user(in.user);
  pi.set_prod_uid(in.euid);
  pi.set_programming_language(kLanguage);

  // A stamp that does not parse, such as "12x" or an empty one, counts as 0 and is not listed
  // among the problems.
  const int64_t cl = platform::ParseInt(in.changelist, 10, 64).value_or(0);
  // Still written beside BuildInfo for readers that know only the old form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto* bd = pi.mutable_build_data();
#pragma GCC diagnostic pop
  bd->set_timestamp(in.build_time);
  // The old field has 32 bits and takes the low half of the number; BuildInfo below keeps all 64.
  bd->set_changelist(static_cast<int32_t>(static_cast<uint32_t>(cl)));
  bd->set_build_label(in.label);
  bd->set_build_depot_path(in.depot_path);
  bd->set_target_name(in.target);
  bd->set_build_info(in.builder);
  auto* bi = pi.mutable_build_info();
  bi->set_build_timestamp(in.build_time);
  bi->set_build_changelist(cl);
  bi->set_build_label(in.label);
  bi->set_build_depot_path(in.depot_path);
  bi->set_build_target(in.target);

  // The arguments are joined without quoting, so the text cannot be split back reliably when one
  // of them contains a space.
  std::string cmd;
  for (size_t i = 0; i < in.args.size(); ++i) {
    if (i) cmd += ' ';
    cmd += in.args[i];
  }
  pi.set_command_line(cmd);

  for (const ipaddress::IP& ip : in.ips) {
    pi.add_ip46_address(ip);
    if (auto v4 = ipaddress::To4(ip)) {
      const auto* b = reinterpret_cast<const unsigned char*>(v4->data());
      pi.add_ip_address(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
    }
  }

  // The handle alone decides whether the group exists; cell names without it are left out. The
  // cells are set before the parse, so they remain when the handle is bad.
  if (!in.task_handle.empty()) {
    auto* hd = pi.mutable_hivanedata();
    hd->set_hivane_cell(in.hivane_cell);
    hd->set_dorrel_cell(in.dorrel_cell);
    auto task = hivaneletlib::ParseTaskHandle(in.task_handle);
    if (!task.ok()) {
      problems.push_back(task.error().message());
    } else {
      hd->set_hivaneuser(task->User);
      hd->set_jobname(task->Job);
      hd->set_taskid(static_cast<int32_t>(task->Task));
      hd->set_task_handle(in.task_handle);
      hd->set_taskuid(task->UID);
    }
  }
  return {std::move(pi), std::move(problems)};
}

std::pair<ProcessInfo, std::vector<std::string>> New() { return Build(CurrentInputs()); }

void Init() {
  // The clock is read last, after the other packages have started, so their start-up time is not
  // part of the process's recorded life.
  ZB_INIT_ONCE({
    platform::Init();
    build::Init();
    hivaneletlib::Init();
    hostnameinit::Init();
    localip::Init();
    prodhostname::Init();
    globalpid::Init();
    StartTime() = std::chrono::system_clock::now();
  });
}

}  // namespace zb::processinfo
