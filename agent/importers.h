// The importers that this program serves.
#pragma once

// Registers every importer's executor in the tool registry; called first thing at start-up.
void RegisterImporters();
