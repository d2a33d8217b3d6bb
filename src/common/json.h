#pragma once
// JSON in the agent, one file per job:
// - json_read.h: text to a Json value through the library's reader, with the callers' limits;
// - json_quick.h: the quick reader of plain text, for log documents read whole;
// - json_tree.h: text to a tree that knows where each token ended, for errors that say where;
// - json_write.h: a Json value to text, as the library writes it;
// - json_errors.h: the texts every reader and the record decoder fail with.
#include "common/json_errors.h"
#include "common/json_quick.h"
#include "common/json_read.h"
#include "common/json_tree.h"
#include "common/json_write.h"
