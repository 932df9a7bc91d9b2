#!/bin/sh
# Writes the narration of a run whose writer could not start, yet exits with
# status 0: a run that contradicts its own narration.
echo 'pthread_create() failed'
exit 0
