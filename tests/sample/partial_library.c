/* A library with the first export of Karvel and none of the others, for
 * the sample program's handling of a missing export. */
int Dv_Open(void);

int Dv_Open(void) { return 0; }
