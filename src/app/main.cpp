// vantor_bridge: the storage controller's daemon.
#include <cstdlib>  // defines __GLIBC__ on glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/process_entry.h"

int main(int argc, char **argv) {
#ifdef __GLIBC__
  // One malloc arena for every thread. The daemon runs a thread for each
  // channel, and each such thread would otherwise get an arena of its own,
  // whose free space no other thread can use: on a large site that is
  // megabytes held and never used, where the threads allocate too seldom to
  // contend for one.
  mallopt(M_ARENA_MAX, 1);
#endif
  return process_main(argc, argv);
}
