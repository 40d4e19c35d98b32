// vantor_bridge: the storage controller's daemon.
#include "app/process_entry.h"

int main(int argc, char **argv) { return process_main(argc, argv); }
