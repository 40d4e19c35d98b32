// Network settings of the board taken from "/app/config/port_config.json":
// the WAN address written into the file, and the LAN addresses applied
// through the board's VLAN script. Neither locks the file; each is called
// from one thread.
#pragma once

// Rewrites the first entry of "dev_cfg"."wan"."attr": with a valid IPv4
// address and gateway it becomes "static" with "ip", "gateway" and "mask"
// (netmask when valid, else "255.255.255.0"); otherwise "dhcp" without
// address keys. The file is written whole, and only when its text changes.
// 1 written, 0 unchanged, -1 failure (logged on the EMS log).
int port_config_update_wan(const char *ip, const char *gwip, const char *netmask);

// Runs "set_vlan.sh set <name> --ipaddr <ip> [--netmask <mask>]" through the
// command client (5 s, waiting) for every entry of "dev_cfg"."lan"."attr"
// that has an "ip"; every value from the file goes in as one quoted shell
// word. 0 once the file was walked; -1 unreadable, -2 not JSON, -3 no
// "dev_cfg", -4 no "lan", -6 no "attr".
int set_net_par(void);
