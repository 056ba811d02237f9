#pragma once
// A conversion run: level files 1 to LevelsToWrite, each from the full-resolution source, with the
// stop command able to end it after the cell under way. The window's start and stop buttons, the
// command-line converter and the tests call these.
#include "engine/control_panel.hpp"
#include "engine/conversion_state.hpp"

namespace tessaro::engine {

// The start command: hides "готово", raises ENoSourceRead when no source has been read (none
// opened, or the last one refused), switches the preview off, clears StopRequested, takes the output
// folder and the levels field (limited to Source.MaxLevels, shown back when limited), runs the
// levels and shows "готово" unless a stop was requested. An error ends the run with none of its
// levels put in place, and "готово" stays hidden.
void SpeedButton3Click(ConversionState& state, ControlPanel& panel);

// The levels of the run: locks the output folder for the run (EOutputFolderBusy at once when another
// run holds it), shows level 1, reads the source header afresh (the method and the cell size of the
// whole run from the window) and plans the levels; checks that every level fits a level file
// (ECellTooLarge, ELevelTooLarge), refuses a source that lies in the folder under a name the run
// would replace (ESourceError) and removes the temporary files of runs killed before; then shows the
// panel the plan and writes every level file in one pass over the source (writeLevelFiles). Level files of an earlier run go
// only when the run's own are all on disk and put in place together (publishLevels).
void RunLevels(ConversionState& state, ControlPanel& panel);

// The stop command: the run ends after the cells under way, every level kept with its finished cells.
void Button1Click(ConversionState& state);

}  // namespace tessaro::engine
