#pragma once

class QString;

// The whole life of the station process: log, engine, the deferred main
// window, the event loop, then the clean-up script. Returns the exit code.
int RunStation(int argc, char **argv);

// The program folder beside the executable, which holds the settings file,
// the still picture, the show video and the clean-up script.
QString ProgramFolder();
