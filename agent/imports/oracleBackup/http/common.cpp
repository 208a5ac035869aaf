#include "agent/imports/oracleBackup/http/common.h"
