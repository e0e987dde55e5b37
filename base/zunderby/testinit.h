// The test initialiser: what the framework's start-up routine would do in a
// program that has one. Only tests link it (target base_zunderby_testinit).
//
// Set the framework flags the queued functions read first (for example
// `silent_init` true, `log_dir`), then call Start.
#pragma once

namespace zb::zunderby::testinit {

// Marks the framework initialised and runs the start-up queue, once per
// process; later calls do nothing. Tool usage logging is switched off
// (`syslog_on_start` false) first: tests never report to the machine's
// system log or to a collector.
void Start();

}  // namespace zb::zunderby::testinit
