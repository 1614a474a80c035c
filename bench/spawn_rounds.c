/* Runs each of several commands RUNS times as whole processes, taking turns run by run so that a
 * change in the machine's load hits all of them alike, and prints each one's median and quartiles
 * of wall time from spawn to reaped exit. Output goes to /dev/null; a run that fails ends it.
 *   spawn_rounds RUNS CMD1 [ARGS] -- CMD2 [ARGS] -- ...                                          */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int ascending(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: spawn_rounds RUNS CMD [ARGS] [-- CMD [ARGS]]...\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    char** commands[64];
    int count = 0;
    commands[count++] = argv + 2;
    for (int i = 2; i < argc && count < 64; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = NULL;
            commands[count++] = argv + i + 1;
        }
    }
    double* times = malloc(sizeof(double) * (size_t)runs * (size_t)count);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (int run = 0; run < runs; ++run) {
        for (int c = 0; c < count; ++c) {
            const double start = nowMs();
            pid_t pid;
            int status;
            if (posix_spawn(&pid, commands[c][0], &actions, NULL, commands[c], environ) != 0 ||
                waitpid(pid, &status, 0) != pid) {
                perror(commands[c][0]);
                return 1;
            }
            times[c * runs + run] = nowMs() - start;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "%s: failed (status %d)\n", commands[c][0], status);
                return 1;
            }
        }
    }
    for (int c = 0; c < count; ++c) {
        double* t = times + c * runs;
        qsort(t, (size_t)runs, sizeof(double), ascending);
        printf("%.3f %.3f %.3f\n", t[runs / 4], t[runs / 2], t[runs * 3 / 4]);
    }
    return 0;
}
