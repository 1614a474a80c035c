import sys
import zentravo

with zentravo.Servo(sys.argv[1], slave=1, baud=115200, timeout=1.0) as servo:
    servo.move_to(9000, speed=50, force=25)
    recent = []  # the last three polls: settled when all show speed 0 at one position
    for sample in servo.samples(0.1):
        if sample.error:
            raise sample.error
        recent = (recent + [sample.status])[-3:]
        if len(recent) == 3 and all(s.speed == 0 and s.position == recent[0].position for s in recent):
            break
    print(f"stopped at {recent[-1].position}; current {recent[-1].current}")
