/* The plain one-shot reader the tool's `read` is measured against as a whole process: libmodbus,
 * the line at 115200 bit/s 8N1, one read of the four registers from 0x0418 of slave 1, printed. */
#include <modbus.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: zentravo_bench_oneshot_libmodbus PORT\n");
        return 2;
    }
    modbus_t* ctx = modbus_new_rtu(argv[1], 115200, 'N', 8, 1);
    uint16_t regs[4];
    int status = 1;
    if (ctx != NULL && modbus_set_slave(ctx, 1) == 0 && modbus_connect(ctx) == 0) {
        if (modbus_read_registers(ctx, 0x0418, 4, regs) == 4) {
            printf("%u %u %u %u\n", regs[0], regs[1], regs[2], regs[3]);
            status = 0;
        }
        modbus_close(ctx);
    }
    if (ctx != NULL) {
        modbus_free(ctx);
    }
    return status;
}
