/*
 * Builds the table of registers that can be reached by name. The first call of register_table
 * fills it and later calls return the same constant vector. Each row describes a whole 32-bit
 * word; helpers write out the groups whose names and addresses follow a pattern. The order in
 * which rows are added is the order of a dump.
 */
#include "registertable.h"

namespace {

constexpr uint32_t kWholeMask = 0xFFFFFFFFu;
constexpr uint32_t kRegisterStride = 4;
constexpr int kInterruptRegisters = 15;

// Shift 0 with a full mask is what wholeRegister tests for, so a dump prints such a row as a
// header without a field line.
RegisterRow whole(const std::string& name, uint32_t address, const std::string& text) {
    return {name, address, 0, kWholeMask, 'x', text};
}

// NAME_1 .. NAME_count at consecutive words from `first`.
void add_series(std::vector<RegisterRow>& rows, const std::string& name, uint32_t first, int count,
                const std::string& before, const std::string& after) {
    for (int n = 1; n <= count; ++n) {
        const std::string number = std::to_string(n);
        // Numbers start at 1 but the first address belongs to number 1, hence n - 1:
        // IPU1_INT_CTRL_3 is at 0x0260003C + 4 * 2 = 0x02600044.
        rows.push_back(
            whole(name + "_" + number, first + kRegisterStride * (n - 1), before + number + after));
    }
}

// `k` only goes into the names and texts; the address comes from `base` alone, so the caller must
// pass a matching pair. The offsets jump from 0x10 to 0x20, which is why add_series does not fit
// here.
void add_csi(std::vector<RegisterRow>& rows, int k, uint32_t base) {
    const std::string csi = "IPU1_CSI" + std::to_string(k);
    const std::string text = "IPU1 (#0) CSI" + std::to_string(k);
    rows.push_back(whole(csi + "_SENS_CONF", base + 0x00, text + " Sensor Configuration Register"));
    rows.push_back(
        whole(csi + "_SENS_FRM_SIZE", base + 0x04, text + " Sensor Frame Size Register"));
    rows.push_back(whole(csi + "_ACT_FRM_SIZE", base + 0x08, text + " Actual Frame Size Register"));
    rows.push_back(whole(csi + "_OUT_FRM_CTRL", base + 0x0C, text + " Output Control Register"));
    rows.push_back(whole(csi + "_TST_CTRL", base + 0x10, text + " Test Control Register"));
    rows.push_back(whole(csi + "_DI", base + 0x20, text + " Data Identifier Register"));
}

// Names must stay unique, because set_register refuses a name that more than one row carries.
std::vector<RegisterRow> build_table() {
    std::vector<RegisterRow> rows;
    rows.push_back(whole("CCM_ANALOG_PLL_ENET", 0x020C80E0, "CCM_ANALOG_PLL_ENET"));
    rows.push_back(whole("CCM_ANALOG_MISC1", 0x020C8160, "CCM_ANALOG_MISC1"));
    // Same address as the row before. In a full dump the word is therefore read and printed once,
    // under the first name, while a dump of "PMU" shows it under this one.
    rows.push_back(whole("PMU_MISC1", 0x020C8160, "PMU_MISC1"));
    rows.push_back(whole("PMU_MISC2", 0x020C8170, "PMU_MISC2"));
    rows.push_back(whole("CSI2IPU_SW_RST", 0x021DCF00, "CSI 2 IPU Gasket Software Reset"));
    rows.push_back(whole("IPU1_CONF", 0x02600000, "IPU1 (#0) Configuration (S/Dl/D/Q)"));
    add_series(rows, "IPU1_INT_CTRL", 0x0260003C, kInterruptRegisters,
               "IPU1 (#0) Interrupt Control Register ", "");
    // Three words from 0xA8 end at 0xB0, so the display flow series follows directly at 0xB4.
    add_series(rows, "IPU1_FS_PROC_FLOW", 0x026000A8, 3, "IPU1 (#0) FSU Processing Flow ",
               " Register");
    add_series(rows, "IPU1_FS_DISP_FLOW", 0x026000B4, 2, "IPU1 (#0) FSU Displaying Flow ",
               " Register");
    add_series(rows, "IPU1_INT_STAT", 0x02600200, kInterruptRegisters,
               "IPU1 (#0) Interrupt Status Register ", "");
    rows.push_back(
        whole("IPU1_PROC_TASKS_STAT", 0x02600250, "IPU1 (#0) Processing Status Tasks Register"));
    rows.push_back(whole("IPU1_IDMAC_CONF", 0x02608000, "IPU1 (#0) IDMAC Configuration Register"));
    add_series(rows, "IPU1_IDMAC_CH_EN", 0x02608004, 2, "IPU1 (#0) IDMAC Channel Enable ",
               " Register");
    add_series(rows, "IPU1_IDMAC_CH_PRI", 0x02608014, 2, "IPU1 (#0) IDMAC Channel Priority ",
               " Register");
    add_series(rows, "IPU1_IDMAC_BNDM_EN", 0x02608040, 2, "IPU1 (#0) IDMAC Band Mode Enable ",
               " Register");
    rows.push_back(whole("IPU1_IC_CONF", 0x02620000, "IPU1 (#0) IC Configuration Register"));
    add_csi(rows, 0, 0x02630000);
    add_csi(rows, 1, 0x02638000);
    rows.push_back(whole("IPU2_CONF", 0x02A00000, "IPU2 (#1) Configuration (D/Q)"));
    rows.push_back(whole("IPU2_IC_CONF", 0x02A20000, "IPU2 (#1) IC Configuration Register"));
    rows.push_back(whole("MMDC1_MDCTL", 0x021B0000, "MMDC Core Control Register"));
    return rows;
}

}  // namespace

const std::vector<RegisterRow>& register_table() {
    // The table lives until the program ends, so pointers to its rows, such as the one
    // set_register keeps, stay valid.
    static const std::vector<RegisterRow> table = build_table();
    return table;
}
