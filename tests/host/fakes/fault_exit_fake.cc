// The raw path's way out on the host (fault_exit.h): the lines are recorded, the reset ends
// the process as a stop would (tests run it in a child), after saying so.
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault_exit.h"

std::vector<std::string> fault_exit_lines;

void fault_exit_line(Fault_exit const &, const char *line)
{
  fault_exit_lines.push_back(line);
}

void fault_exit_reset(Fault_exit const &exit)
{
  printf("fault exit reset %u\n", unsigned(exit.reset));
  fflush(stdout);
  _exit(0);
}
