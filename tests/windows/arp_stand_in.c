/* Stands in for the system's arp in the Windows tests: the test driver puts
 * it in the wine prefix's system folder, where the library starts arp by
 * its full path; the build leaves a copy beside the test programs too, as
 * one planted there would be. It writes its own path on one line and its
 * argument text, exactly as it came, to the file that KARVEL_ARP_RECORD
 * names, and changes nothing. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(void) {
    const char *path = getenv("KARVEL_ARP_RECORD");
    const char *line = GetCommandLineA();
    /* The program name comes first, quoted or not; one blank follows it. */
    if (*line == '"') {
        line = strchr(line + 1, '"');
        line = line ? line + 1 : "";
    } else {
        while (*line && *line != ' ') line++;
    }
    if (*line == ' ') line++;
    if (!path || strlen(path) > MAX_PATH - 8) return 1;
    /* Written aside and moved into place, so that a reader never sees
     * half of it. */
    char part[MAX_PATH];
    snprintf(part, sizeof part, "%s.part", path);
    FILE *f = fopen(part, "wb");
    if (!f) return 1;
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, self, sizeof self);
    fprintf(f, "%.*s\n%s", (int)length, self, line);
    fclose(f);
    return MoveFileExA(part, path, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
