// The whole media interface in one include.
#pragma once

#include "platform/mi/mi_common.h"
#include "platform/mi/mi_sys.h"
#include "platform/mi/mi_sensor.h"
#include "platform/mi/mi_vif.h"
#include "platform/mi/mi_vpe.h"
#include "platform/mi/mi_divp.h"
#include "platform/mi/mi_venc.h"
#include "platform/mi/mi_rgn.h"
#include "platform/mi/mi_rgn_api.h"
#include "platform/mi/mi_isp.h"
#include "platform/mi/mi_isp_api.h"
#include "platform/mi/mi_ai.h"
#include "platform/mi/mi_ao.h"
#include "platform/mi/mi_gpio.h"
#include "platform/mi/mi_debug.h"
