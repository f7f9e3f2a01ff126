#!/bin/sh
# Demo clean-up script: the station runs it from its program folder at exit.
# A real station puts its own clean-up here.
exit 0
