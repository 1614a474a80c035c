import sys
import zentravo

with zentravo.Servo(sys.argv[1], slave=1, baud=115200, timeout=1.0) as servo:
    start = servo.read_position()
    servo.move_to(9000, speed=50, force=25)
    motion = servo.wait_settled(start)
    print(f"stopped at {motion.position}; current {motion.current}")
