// A group master's copies of its members' files, kept equal to the members'
// own over SSH: the device template of each local controller
// ("/app/template/lc_template.json" on the member, read by this
// controller's device set-up from "/app/config/lc_devs/<member>/") and the
// extension adapter and extension device files of each slave controller
// ("/app/config/ext_adapter.json", "/app/config/ext_dev.json").
//
// A copy is compared by MD5 digest with the member's file (md5sum run on
// the member) and, when they differ, fetched with scp into a temporary file
// beside it, checked against the member's digest and renamed over it: the
// copy is the old one or the whole new one, never part of a file.
//
// The member is reached as root at its list address, port 22, with the
// group's SSH password (settings/ua_accounts.h "ssh_password"), which goes
// to sshpass through its environment (SSHPASS), never on a command line or
// into the log; the member's host key must be in the known-hosts file
// (settings::ssh_known_hosts_file()), an unknown key is refused and never
// added. ssh and scp are started without a shell, each argument as such,
// and ended when they outlast their time limit or the process stops.
//
// Every call blocks for the duration of its SSH commands (seconds; a member
// that does not answer costs the connect time-out), so they run on a worker,
// never on the main loop. Local paths are paths of the file system (the
// passes below put the "/app/..." paths through vb_path); remote paths are
// the member's own.
#pragma once

namespace vb::group {

// What lc_template_sync_pass gives when a template was replaced: the
// process must end with this exit status (vb::request_exit) so that the
// service manager starts it again with the new template.
inline constexpr int kTemplateReplacedExit = 25;

// One pass over the local controller members of the member list, in list
// order: each member whose template is not yet known equal is compared and
// fetched when it differs; an equal one is marked done and not compared
// again until the process starts again. 0; kTemplateReplacedExit when at
// least one template was replaced (after its business lines); -1 when the
// done flags cannot be kept.
int lc_template_sync_pass(void);

// One pass over the slave controller members: their two extension files
// compared and fetched when they differ; when any was replaced the "EMS"
// tag "NeedRestart" is set to 1 (once per pass). No done flags: every pass
// compares again. 0.
int lc_ext_sync_pass(void);

// Forgets which templates are done. For tests.
void file_sync_reset_for_test();

}  // namespace vb::group

// 0 the local copy equals the member's file; 1 the member's file was
// fetched over it; -1 failure (no local digest buffer, no remote digest, or
// the copy failed: the local copy is left as it was). A missing local copy
// counts as different.
int remote_file_sync(const char *ipaddr, const char *remote_file, const char *local_file);

// The MD5 digest of the member's file: a new malloc'd text of 32 lower-case
// hexadecimal characters, which the caller frees; nullptr when the command
// could not run or printed anything else (the file missing, an error text).
char *get_remote_file_md5(const char *ipaddr, const char *remote_file);

// Fetches the member's file over the local copy (through a temporary file
// beside it, checked against the member's digest before it is renamed into
// place). 0 copied; -1 failed ("scp failed: <command>" logged), the local
// copy left as it was.
int copy_remote_file_to_local(const char *ipaddr, const char *remote_file, const char *local_file);
