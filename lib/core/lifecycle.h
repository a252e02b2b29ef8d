// Start-up and shut-down of the library's networking.
#ifndef KARVEL_CORE_LIFECYCLE_H
#define KARVEL_CORE_LIFECYCLE_H

int Net_Startup(void);
void Net_Cleanup(void);
int Net_Load_Broadcasts(void);

#endif
