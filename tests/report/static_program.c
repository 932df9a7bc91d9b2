/*
 * A statically linked program: no dynamic loader runs for it, so nothing
 * can be preloaded into it, and rwlock_report must refuse to run it with a
 * library to preload rather than judge a run without the library. It is
 * never run; run, it ends at once.
 */
int main(void)
{
    return 0;
}
