/*
 * Turns the generated stamp constants into one process-wide Stamps object and derives the build
 * time, change numbers and descriptive texts from it. GetStamps fills the object on first use and
 * the other functions read it from there, except Compiler, which returns its constant directly.
 * Summary is the outermost layer: it joins raw stamps with the results of TimePST and ClientInfo.
 */
#include "base/build/build.h"

#include <absl/time/time.h>

#include "base/build/stamps_gen.h"
#include "platform/init.h"
#include "platform/strconv.h"

namespace zb::build {
namespace {

// Looks at the first character, so the stamp must be a non-null, NUL-terminated string.
std::string OrFallback(const char* stamp, const char* fallback) {
  return *stamp != '\0' ? stamp : fallback;
}

int64_t DecimalOrZero(std::string_view s) { return platform::ParseInt(s, 10, 64).value_or(0); }

}  // namespace

const Stamps& GetStamps() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // being destroyed. The changelist, label and toolchain fields take no fallback and may stay
  // empty.
  static const Stamps* stamps = new Stamps{
      .timestamp = OrFallback(stamp::kTimestamp, "0"),
      .location = OrFallback(stamp::kLocation, "redacted@redacted:."),
      .target = OrFallback(stamp::kTarget, "unknown"),
      .tool = OrFallback(stamp::kTool, "unknown"),
      .id = OrFallback(stamp::kId, "unknown"),
      .depot_path = OrFallback(stamp::kDepotPath, "redacted"),
      .client_status = OrFallback(stamp::kClientStatus, "unknown"),
      .workspace = OrFallback(stamp::kWorkspace, "redacted"),
      .snapshot = OrFallback(stamp::kSnapshot, "unknown"),
      .changelist = stamp::kChangelist,
      .baseline_changelist = stamp::kBaselineChangelist,
      .label = stamp::kLabel,
      .toolchain_version = stamp::kToolchainVersion,
  };
  return *stamps;
}

std::string_view Compiler() { return stamp::kCompiler; }

std::chrono::system_clock::time_point Time() {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(DecimalOrZero(GetStamps().timestamp)));
}

std::string TimePST() {
  absl::TimeZone zone;
  if (!absl::LoadTimeZone("US/Pacific", &zone)) zone = absl::LocalTimeZone();
  return absl::FormatTime("%b %e %Y %H:%M:%S %z", absl::FromChrono(Time()), zone);
}

int64_t CL() { return DecimalOrZero(GetStamps().changelist); }
int64_t BaselineCL() { return DecimalOrZero(GetStamps().baseline_changelist); }

std::string ClientStatus() {
  const std::string& s = GetStamps().client_status;
  if (s == "1") return "mint";
  if (s == "0") return "modified";
  return "unknown";
}

platform::Result<std::pair<std::string, std::string>> FENTRIX() {
  const Stamps& s = GetStamps();
  // The fallback text doubles as the mark of a missing snapshot, so this literal must stay equal
  // to the one in GetStamps.
  if (s.snapshot == "unknown") return platform::NewError("no FENTRIX information available");
  return std::make_pair(s.workspace, s.snapshot);
}

std::string ClientInfo() {
  std::string out = "changelist " + std::to_string(CL()) + " ";
  // Changes 1234 and 1200 add "with baseline 1200"; equal numbers, such as 0 and 0 in an unstamped
  // build, add nothing.
  if (BaselineCL() != CL()) out += "with baseline " + std::to_string(BaselineCL()) + " ";
  out += "in a " + ClientStatus() + " client based on " + GetStamps().depot_path;
  if (auto f = FENTRIX(); f.ok()) {
    out += " in Fentrix workspace " + f->first + " at snapshot " + f->second;
  }
  return out;
}

std::string Summary(std::string_view prefix) {
  const Stamps& s = GetStamps();
  const std::string p(prefix);
  int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Time().time_since_epoch()).count();
  std::string out;
  out += p + "Built on " + TimePST() + " (" + std::to_string(seconds) + ")\n";
  out += p + " at " + s.location + "\n";
  out += p + " as " + s.target + "\n";
  out += p + " with " + std::string(Compiler()) + " " + s.toolchain_version + " for " + kOS + "/" +
         kArch + "\n";
  out += p + " from " + ClientInfo() + "\n";
  if (!s.label.empty()) out += p + "Build label: " + s.label + "\n";
  out += p + "Build tool: " + s.tool + "\n";
  out += p + "Build target: " + s.target + "\n";
  out += p + "Build id: " + s.id + "\n";
  return out;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    GetStamps();
  });
}

}  // namespace zb::build
