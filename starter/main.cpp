// Velboot: asks the service control manager to start the recorder service "Velmora2" beside it
// and returns at once. Every outcome is silent and the exit status is always 0: no such
// service, no right to start it, already running, or a start that failed.
#include "platform/ProgramDirectory.h"
#include "platform/ServiceControl.h"

int main() {
  platform::service::StartService(platform::ProgramDirectory(),
                                  platform::service::kRecorderServiceName);
  return 0;
}
