#include "engine/control_panel.hpp"
