// Interim form of the cloud module's record of connection failures: the
// cloud_iot module replaces this file with its own cloud_iot_set_connect_error.
// Weak, so that a program that brings its own recorder (the MQTT test
// driver) keeps it.
#include "cloud/mqtt_client.h"

extern "C" __attribute__((weak)) void cloud_iot_set_connect_error(int code) { (void)code; }
