// A small program that stays running for the process-list tests: it sets the event
// named by its first argument once it runs and exits when the event named by its second
// is set (or after a minute, so a failed test never leaves it behind).
#include <windows.h>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
    HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    if (!ready || !quit) return 3;
    SetEvent(ready);
    WaitForSingleObject(quit, 60000);
    return 0;
}
