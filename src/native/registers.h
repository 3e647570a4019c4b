// The native family's register blocks as the devices hold them: the
// micro-inverter and hybrid inverter blocks (fields named after their dump
// labels), the flags decoded from the hybrid bit words, and the sizes that
// the devices and the coordinator fix.
#pragma once

enum {
    DEVICE_COUNT = 253,     // records of the device table
    WHITELIST_SIZE = 256,   // serials of arySNobj
    SN_BYTES = 8,
    SN_TEXT = 17,           // 16 hexadecimal characters and a NUL
    BMS_MODULE_SIZE = 112,
    BMS_MODULES = 16,
    BMS_MODULE_REGS = 56,   // registers of one battery module, read in two halves
    MI_DEVICE_LIMIT = 9,    // a device code above this is a hybrid inverter
    HYBRID_READS = 6,       // reads of one hybrid visit (five blocks and the BMS summary)
};

// Micro-inverter identification block (10 registers from 0x0001).
struct MiIDInfo {
    int Customer;
    int Model;
    int SN_Hi;
    int SN_Lo;
    int Years;
    int Month;
    int Data;
    int Device;
    int FW_VER;
};

// Micro-inverter power block (33 registers from 0x0200; five not stored).
struct MiPowerInfo {
    int Temperature;
    int Date;
    int Hour;
    int Minute;
    int Ch1_EacH;
    int Ch1_EacL;
    int Ch2_EacH;
    int Ch2_EacL;
    int Total_EacH;
    int Total_EacL;
    int Ch1_Pac;
    int Ch2_Pac;
    int Ch1_Vpv;
    int Ch1_Ipv;
    int Ch1_Ppv;
    int Vac;
    int Total_Iac;
    int Total_Pac;
    int Fac;
    int Error_Code1;
    int Error_Code2;
    int Pre1_Code1;
    int Pre1_Code2;
    int Pre2_Code1;
    int Pre2_Code2;
    int Ch2_Vpv;
    int Ch2_Ipv;
    int Ch2_Ppv;
};

// ---- hybrid inverter blocks (fields named after their dump labels) -------------

// Identification and option flags (14 registers from 0x0001).
struct HybridIDData {
    int Grid_Voltage;
    int HW_Ver;   // high byte of register 0x0002
    int Model;    // low byte of register 0x0002
    int SN_Hi;
    int SN_Lo;
    int Year;
    int Month;
    int Date;
    int Inverter_Ver;  // the device code register
    int DD_Ver;
    int EEPROM_Ver;
    int Display_Ver;
    int Flags1;
    int Flags2;
};

// The inverter's clock (6 registers from 0x0040).
struct HybridRTCData {
    int Second;
    int Minute;
    int Hour;
    int Date;
    int Month;
    int Year;
};

// Operating mode and battery settings (15 registers from 0x0090).
struct HybridRSInfo {
    int Mode;
    int StarHour;
    int StarMin;
    int EndHour;
    int EndMin;
    int Multi_Module_Setting;
    int Battery_Type;
    int Battery_Current;
    int Battery_Shutdown_Voltage;
    int Battery_Floating_Voltage;
    int Battery_Reserve_Percentage;
    int Peak_Shaving_Power;
    int Start_Frequency;
    int End_Frequency;
    int Feed_in_Power;
};

// Charge/discharge and reactive-power settings (7 registers from 0x00A0).
struct HybridRRSInfo {
    int Charge;
    int Charge_Power;
    int Discharge_Power;
    int Ramp_Rate_Percentage;
    int Degree_Lead_Lag;
    int Volt_VAr_QV;
    int AC_Coupling_Power;
};

// Real-time values: 48 registers from 0x00B0, then 2 from 0x00F0.
struct HybridRTInfo {
    int Inv_Temp;
    int PV1_Temp;
    int PV2_Temp;
    int DD_Temp;
    int PV1_Voltage;
    int PV1_Current;
    int PV1_Power;
    int PV2_Voltage;
    int PV2_Current;
    int PV2_Power;
    int Load_Voltage;
    int Load_Current;
    int Load_Power;  // signed
    int Grid_Voltage;
    int Grid_Current;
    int Grid_Power;  // signed
    int Battery_Voltage;
    int Battery_Current;
    int Bus_Voltage;
    int Bus_Current;
    int PV_Total_Power;
    int PV_Today_EnergyH;
    int PV_Today_EnergyL;
    int PV_Total_EnergyH;
    int PV_Total_EnergyL;
    int Bat_Total_EnergyH;
    int Bat_Total_EnergyL;
    int Load_Total_EnergyH;
    int Load_Total_EnergyL;
    int GridFeed_TotalH;
    int GridFeed_TotalL;
    int GridCharge_TotalH;
    int GridCharge_TotalL;
    int External_Power;
    int Sys_State;
    int PV_Inv_Error_COD1_Record;
    int PV_Inv_Error_COD2_Record;
    int DD_Error_COD_Record;
    int PV_Inv_Error_COD1;
    int PV_Inv_Error_COD2;
    int DD_Error_COD;
    int Hybrid_IconL;
    int Hybrid_IconH;
    int Error_Code;
    int Battery_SOC;
    int Invert_Frequency;
    int Grid_Frequency;
    int PBat;  // signed
    int PV_Inv_Error_COD3_Record;  // second read
    int DD_Error_COD2_Record;
};

// The battery management system's summary (12 registers from 0x0200).
struct HybridBMSInfo {
    int Voltage;
    int Current;
    int SOC;
    int MaxTemperature;
    int Cycle_Count;
    int Status;
    int Error;
    int Module_Number;
    int BMS_Info;
    int BMS_Max_Cell;
    int BMS_Min_Cell;
    int BMS_BaudRate;
};

// ---- decoded flags of the hybrid bit words (one record per word) ---------------

struct HybridFlags1 {
    int External_Sensor;  // bits 0 and 1
};

struct HybridFlags2 {
    int Rule21, PV_Parallel, PV_Off_Grid, Heco1, Heco2, AC_Coupling, Fre_Control,
        Arc_Detection, PREPA, Self_Supply, Charge_only_from_PV, Dominion;
};

struct HybridPVInvErrCOD1 {
    int Fac_HL, CanBus_Fault, Islanding, Vac_H, Vac_L, Fac_H, Fac_L, Fac_LL, Vac_OCP, Vac_HL,
        Vac_LL, OPP, Iac_H, Ipv_H, ADCINT_OVF, Vbus_H;
};

struct HybridPVInvErrCOD2 {
    int Arc, Vac_Relay_Fault, Ipv1_Short, Ipv2_Short, Vac_Short, CT_Fault, PV_Over_Power,
        NO_GRID, PV_Input_High, INV_Overload, RCMU_30, RCMU_60, RCMU_150, RCMU_300,
        RCMU_Test_Fault, Vac_LM;
};

struct HybridPVInvErrCOD3 {
    int External_PV_OPP;
};

struct HybridDDErrCOD {
    int Vbat_H, Vbat_L, Vbus_H, Vbus_L, Ibus_H, Ibat_H, Charger_T, Code, Vbat_Drop, INV_Fault,
        GND_Fault, No_bat, BMS_Comute_Fault, BMS_Over_Current, Restart, Bat_Setting_Fault;
};

struct HybridDDErrCOD2 {
    int EEProm_Fault, Communi_Fault, OT_Fault, Fan_Fault, Low_Battery;
};

struct HybridIcon {
    int PV, MPPT, Battery, Inverter, Grid, Load, OverLoad, Error, Warning, PC, Bat_Charge,
        Bat_Discharge, Feeding_Grid, PFC_Mode, Grid_Charge, Grid_Discharge;
    int INV_Flag;  // bits 16-18
    int Generator_Mode, Master_Slave, Setting_OK;
    int Bat_Type;  // bits 22-24
    int Multi_INV; // bits 25-26
    int Load_Charge, Load_Discharge;
    int Lead_Lag;  // bits 29-30
};

// Everything the parsers keep, cleared with the blocks before each device.
struct HybridFlags {
    HybridFlags1 flags1;
    HybridFlags2 flags2;
    HybridPVInvErrCOD1 cod1;
    HybridPVInvErrCOD2 cod2;
    HybridPVInvErrCOD3 cod3;
    HybridDDErrCOD dd;
    HybridDDErrCOD2 dd2;
    HybridIcon icon;
};
